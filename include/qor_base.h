/* Definitions shared by all components: the export marker, C linkage brackets and a compile-time check
   that works in C99 and C++. Usable from C and C++; no state, no thread rules. */
#ifndef QOR_QOR_BASE_H_
#define QOR_QOR_BASE_H_

/* Marks a function that leaves the shared library; everything else is built with hidden visibility. */
#if defined(__GNUC__)
#define QOR_EXPORT __attribute__((visibility("default")))
#else
#define QOR_EXPORT
#endif

/* Brackets for declarations with C linkage in headers that C and C++ both include. */
#ifdef __cplusplus
#define QOR_EXTERN_C_BEGIN extern "C" {
#define QOR_EXTERN_C_END }
#else
#define QOR_EXTERN_C_BEGIN
#define QOR_EXTERN_C_END
#endif

/* A compile-time check at file scope. C99 has no static_assert, so there a failing condition declares an
   array of negative size; name must be unique within the translation unit. */
#if defined(__cplusplus)
#define QOR_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QOR_STATIC_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define QOR_STATIC_ASSERT(cond, name) typedef char qor_static_assert_##name[(cond) ? 1 : -1]
#endif

#endif /* QOR_QOR_BASE_H_ */
