// Version of the guest API: 1.1.18.17, as text and as its four numbers. Constants only.
#ifndef QOR_API_QOR_API_VERSION_H_
#define QOR_API_QOR_API_VERSION_H_

#include <cstdint>

#include "qbase_types.h"

namespace QOR {
namespace API {

constexpr char _QOR_API_VERSION_NUM_[] = "1.1.18.17";
constexpr uint8_t _QOR_API_VERSION_NUM_MARJOR_ = 1;
constexpr uint8_t _QOR_API_VERSION_NUM_MINOR_ = 1;
constexpr uint8_t _QOR_API_VERSION_NUM_PATCH1_ = 18;
constexpr uint8_t _QOR_API_VERSION_NUM_PATCH2_ = 17;

// The version as the runtime takes it: major in the lowest byte, so 1.1.18.17 is 0x11120101.
inline QOR::Base::version_t api_version() {
    QOR::Base::version_t version;
    version.u32 = 0;
    version.marjor = _QOR_API_VERSION_NUM_MARJOR_;
    version.minor = _QOR_API_VERSION_NUM_MINOR_;
    version.patch1 = _QOR_API_VERSION_NUM_PATCH1_;
    version.patch2 = _QOR_API_VERSION_NUM_PATCH2_;
    return version;
}

}  // namespace API
}  // namespace QOR

#endif  // QOR_API_QOR_API_VERSION_H_
