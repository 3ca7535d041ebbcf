/* Definitions shared by all components. Usable from C and C++. */
#ifndef QOR_QOR_BASE_H_
#define QOR_QOR_BASE_H_

/* Marks a function that leaves the shared library; everything else is built with hidden visibility. */
#if defined(__GNUC__)
#define QOR_EXPORT __attribute__((visibility("default")))
#else
#define QOR_EXPORT
#endif

#endif /* QOR_QOR_BASE_H_ */
