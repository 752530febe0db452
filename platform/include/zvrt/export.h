/* Export control of the runtime library: everything is hidden unless it
 * carries ZVRT_API. */
#ifndef ZVRT_EXPORT_H
#define ZVRT_EXPORT_H

#if defined(ZVRT_BUILDING)
#define ZVRT_API __attribute__((visibility("default")))
#else
#define ZVRT_API
#endif

#if defined(__GNUC__)
#define ZVRT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZVRT_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
#define ZVRT_BEGIN_DECLS extern "C" {
#define ZVRT_END_DECLS }
#else
#define ZVRT_BEGIN_DECLS
#define ZVRT_END_DECLS
#endif

#endif
