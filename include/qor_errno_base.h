/* Blocks of the large component error codes. A code is its block's base + 100 x group + the number
   within the group (10230302 is group 3, number 2 of the host block). Usable from C and C++. */
#ifndef QOR_QOR_ERRNO_BASE_H_
#define QOR_QOR_ERRNO_BASE_H_

#include "qor_base.h"

/* Component blocks. The other blocks from 10000000 to 11500000 belong to components outside this
   library. The framework's own functions raise small codes instead (1 to 13), not this block. */
enum QOE_BASE_e {
    QOE_BASE_BASE = 10100000, /* the framework */
    QOE_BASE_API = 10200000   /* the APIs, divided into the sub-blocks below */
};

/* Sub-blocks of 10000 codes within QOE_BASE_API. */
enum QOE_API_ERROR_BASE {
    QOE_API_QUOTE_ERROR_BASE = 10200000,
    QOE_API_TRADE_ERROR_BASE = 10210000,
    QOE_API_COMMON_ERROR_BASE = 10220000,
    QOE_API_HOST_ERROR_BASE = 10230000
};

/* The API block opens with its first sub-block; sub-blocks are 10000 codes apart. */
QOR_STATIC_ASSERT((int)QOE_API_QUOTE_ERROR_BASE == (int)QOE_BASE_API, quote_block_opens_the_api_block);
QOR_STATIC_ASSERT(QOE_API_TRADE_ERROR_BASE == QOE_API_QUOTE_ERROR_BASE + 10000, trade_block);
QOR_STATIC_ASSERT(QOE_API_COMMON_ERROR_BASE == QOE_API_TRADE_ERROR_BASE + 10000, common_block);
QOR_STATIC_ASSERT(QOE_API_HOST_ERROR_BASE == QOE_API_COMMON_ERROR_BASE + 10000, host_block);

/* Forms a code from a block base, a group and a number within the group. */
#define QOE_MAKE_CODE(base, group, number) ((base) + 100 * (group) + (number))
QOR_STATIC_ASSERT(QOE_MAKE_CODE(QOE_API_HOST_ERROR_BASE, 3, 2) == 10230302, make_code_layout);

#endif /* QOR_QOR_ERRNO_BASE_H_ */
