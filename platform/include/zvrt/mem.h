/* Per-thread memory and allocators.
 *
 * Every allocation goes through these functions, tagged with the caller's
 * source position, so that leak reports name the allocation site and tests
 * can make the n-th allocation fail. */
#ifndef ZVRT_MEM_H
#define ZVRT_MEM_H

#include <stddef.h>

#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

/* Per-thread slots. A key is created once per process (at load); each
 * thread's block is created on its first cthreadmem_get_specific: by the
 * constructor when given, else zero-filled with `size` bytes. Destructors
 * run when the thread ends, in reverse order of key creation, while the
 * thread's loop is still alive, and for every thread's block at
 * cthreadmem_delete_key. */
typedef struct cthreadmem_key cthreadmem_key;
ZVRT_API int cthreadmem_create_key(cthreadmem_key **key, size_t size, void *(*ctor)(void), void (*dtor)(void *block));
ZVRT_API void *cthreadmem_get_specific(cthreadmem_key *key);
ZVRT_API void cthreadmem_delete_key(cthreadmem_key *key);

/* Fixed-size object caches (process-wide, thread-safe); objects come back
 * zero-filled. */
typedef struct slab_cache slab_cache;
ZVRT_API slab_cache *slab_cache_create(const char *name, size_t size, unsigned flags, void (*ctor)(void *),
                                       void (*dtor)(void *));
ZVRT_API void *slab_cache_alloc(slab_cache *cache, unsigned flags);
ZVRT_API void slab_cache_free(slab_cache *cache, void *block);
ZVRT_API void slab_cache_destroy(slab_cache *cache);

ZVRT_API void *slab_dmalloc(size_t size, const char *file, int line);
ZVRT_API void *slab_dcalloc(size_t count, size_t size, const char *file, int line);
ZVRT_API char *slab_dstrdup(const char *text, const char *file, int line);
ZVRT_API void *slab_drealloc(void *block, size_t size, const char *file, int line);
/* Frees a block of the functions above; null is allowed. */
ZVRT_API void slab_cbcontext_free(void *block, const char *file, int line);

#define zv_malloc(n) slab_dmalloc((n), __FILE__, __LINE__)
#define zv_calloc(c, n) slab_dcalloc((c), (n), __FILE__, __LINE__)
#define zv_strdup(s) slab_dstrdup((s), __FILE__, __LINE__)
#define zv_free(p) slab_cbcontext_free((p), __FILE__, __LINE__)

/* Zero-filled scratch buffers of the thread. */
ZVRT_API void *cmemstack_alloczero(size_t size);
ZVRT_API void cmemstack_free(void *block);

/* Failure seam (per thread). zvrt_alloc_fail_nth(n): the n-th allocation
 * from now fails (1 = the next one), later ones succeed; 0 switches off.
 * zvrt_alloc_fail_all(1): every allocation fails until switched off.
 * Covers slab caches, slab_d*, cmemstack and the runtime's own records
 * (timers, sockets). */
ZVRT_API void zvrt_alloc_fail_nth(unsigned long n);
ZVRT_API void zvrt_alloc_fail_all(int on);
/* Blocks the calling thread allocated that are not yet freed, by it or by
 * another thread (all allocators), for balance checks in tests. */
ZVRT_API long zvrt_alloc_live(void);
/* Writes one line per live block the thread allocated ("file:line size")
 * through the log, grouped by site and size; returns the number of
 * blocks. */
ZVRT_API unsigned long zvrt_alloc_report(void);

ZVRT_END_DECLS

#endif
