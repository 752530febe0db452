/* Record serialiser driven by a record descriptor.
 *
 * Records are flat C structs described field by field; texts are owned
 * char * fields. The wire format is one CBOR map keyed by field names. */
#ifndef ZVRT_CONFIG_H
#define ZVRT_CONFIG_H

#include <stddef.h>

#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

/* Field type codes. */
enum {
  CONFIG_T_ENUM = 5,    /* 32-bit enumeration, encoded by value name */
  CONFIG_T_SECS = 7,    /* 32-bit unsigned, seconds */
  CONFIG_T_BOOL = 8,    /* 32-bit boolean */
  CONFIG_T_INT = 11,    /* 32-bit signed */
  CONFIG_T_UINT8 = 13,  /* 8-bit unsigned */
  CONFIG_T_UINT16 = 14, /* 16-bit unsigned */
  CONFIG_T_UINT32 = 15, /* 32-bit unsigned */
  CONFIG_T_FLAGS = 16,  /* 32-bit unsigned bit set */
  CONFIG_T_TEXT = 22,   /* char *, owned by the record; never null in a
                           record made by the serialiser */
  CONFIG_T_INADDR = 30, /* inaddr */
};

typedef struct config_enumval {
  const char *name; /* null ends the table */
  int value;
} config_enumval;

typedef struct config_field {
  const char *name; /* null ends the rows */
  int type;
  const char *enumtype;           /* enumerations: the type's name */
  const config_enumval *enumvals; /* enumerations: the value table */
  size_t offset;
  size_t size;
  int flags;
} config_field;

typedef struct config_descriptor {
  const char *name;
  int hdr1; /* header value stored after the name */
  const config_field *fields;
  size_t size; /* record size */
  int hdr2;    /* header value stored after the size */
} config_descriptor;

/* An empty record: zero numbers, empty texts; null on failure. */
ZVRT_API void *config_allocstruct(const config_descriptor *d);
/* Frees *slot with its texts and sets *slot = 0; 0, or -1. */
ZVRT_API int config_freestruct(const config_descriptor *d, void **slot);
/* Deep copy of *src into a new record in *dst; 0, or -1 (then *dst may
 * hold a partial record that config_freestruct releases). */
ZVRT_API int config_copystruct(const config_descriptor *d, void **src, void **dst);
/* A new record of default values; the type slot is filled once. */
ZVRT_API void *config_getcfg(const config_descriptor *d, void **typeslot, const config_descriptor *d2);
/* Encodes into at most `size` bytes; the length, negative when it does not
 * fit or fails. */
ZVRT_API int config_cfg2buf(const void *rec, void *buf, size_t size, const config_descriptor *d, void **typeslot,
                            const config_descriptor *d2);
/* Decodes into a new record; null on malformed input. */
ZVRT_API void *config_buf2cfg(const void *buf, size_t len, const config_descriptor *d, void **typeslot,
                              const config_descriptor *d2);

ZVRT_END_DECLS

#endif
