#include "privileged_helper/protocol.hpp"

namespace ravlin::privileged_helper::protocol {

using wire::field;

const wire::RecordInfo<ActivateStorePathRequest>& wire_info(wire::Tag<ActivateStorePathRequest>) {
  using R = ActivateStorePathRequest;
  static const auto info = wire::record<R>("ActivateStorePathRequest", "", {
      field<&R::activate_path>("activatePath"),
      field<&R::user_name>("userName"),
      field<&R::user_id>("userId"),
      field<&R::home>("home"),
      field<&R::ssh_auth_sock>("sshAuthSock"),
      field<&R::nix_path>("nixPath"),
  });
  return info;
}

const wire::UnionInfo<HelperRequest>& wire_info(wire::Tag<HelperRequest>) {
  using R = HelperRequest;
  static const auto info = wire::tagged_union<R>(
      "HelperRequest", "", wire::Tagging::Internal, "op",
      {
          wire::alternative<R, R::Status>("status", {}),
          wire::alternative<R, R::ActivateStorePath>("activateStorePath",
                                                     {field<&R::ActivateStorePath::request>("request")}),
      });
  return info;
}

const wire::RecordInfo<HelperResponse>& wire_info(wire::Tag<HelperResponse>) {
  using R = HelperResponse;
  static const auto info = wire::record<R>("HelperResponse", "", {
      field<&R::ok>("ok"),
      field<&R::code>("code"),
      field<&R::stdout_text>("stdout"),
      field<&R::stderr_text>("stderr"),
      field<&R::error>("error"),
  });
  return info;
}

}  // namespace ravlin::privileged_helper::protocol
