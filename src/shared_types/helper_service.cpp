/*
 * Pairs each member of the helper daemon's status with the key the front end sees, so that the
 * status can be written as an answer.
 */
#include "shared_types/helper_service.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<HelperServiceStatus>& wire_info(wire::Tag<HelperServiceStatus>) {
  using S = HelperServiceStatus;
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const auto info = wire::record<S>("HelperServiceStatus", "",
                                           {
                                               field<&S::label>("label"),
                                               field<&S::available>("available"),
                                               field<&S::registered>("registered"),
                                               field<&S::authorized>("authorized"),
                                               field<&S::socket_available>("socketAvailable"),
                                               field<&S::detail>("detail"),
                                           });
  return info;
}

}  // namespace ravlin::shared_types
