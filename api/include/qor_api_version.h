/* Version of the guest API, 1.1.18.17: as macros usable from C and as constants of QOR::API for C++.
   Constants only. */
#ifndef QOR_API_QOR_API_VERSION_H_
#define QOR_API_QOR_API_VERSION_H_

#define QOR_API_VERSION_TEXT "1.1.18.17"
#define QOR_API_VERSION_MAJOR 1
#define QOR_API_VERSION_MINOR 1
#define QOR_API_VERSION_PATCH1 18
#define QOR_API_VERSION_PATCH2 17

#ifdef __cplusplus
#include <cstdint>

namespace QOR {
namespace API {

constexpr char _QOR_API_VERSION_NUM_[] = QOR_API_VERSION_TEXT;
constexpr uint8_t _QOR_API_VERSION_NUM_MARJOR_ = QOR_API_VERSION_MAJOR;
constexpr uint8_t _QOR_API_VERSION_NUM_MINOR_ = QOR_API_VERSION_MINOR;
constexpr uint8_t _QOR_API_VERSION_NUM_PATCH1_ = QOR_API_VERSION_PATCH1;
constexpr uint8_t _QOR_API_VERSION_NUM_PATCH2_ = QOR_API_VERSION_PATCH2;

}  // namespace API
}  // namespace QOR
#endif

#endif /* QOR_API_QOR_API_VERSION_H_ */
