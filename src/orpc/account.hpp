#pragma once
// The procedure group "account": the device's sign-in state, the sync
// server address, the sync-server and web-account sign-ins and sign-out.
// Each procedure runs the body of its twin shell command, whose failures are
// already reported under the command's name; the error then becomes the
// procedure's error record.

#include <string>

#include "orpc/router.hpp"
#include "wire/record.hpp"

namespace ravlin::orpc::account {

struct SignInInput {
  std::string email;
  std::string password;
};
struct SendOtpInput {
  std::string email;
};
struct SignUpWebInput {
  std::string name;
  std::string email;
  std::string password;
};
struct VerifyOtpInput {
  std::string email;
  std::string otp;
  std::string name;
};
struct SetServerUrlInput {
  std::string url;
};

const wire::RecordInfo<SignInInput>& wire_info(wire::Tag<SignInInput>);
const wire::RecordInfo<SendOtpInput>& wire_info(wire::Tag<SendOtpInput>);
const wire::RecordInfo<SignUpWebInput>& wire_info(wire::Tag<SignUpWebInput>);
const wire::RecordInfo<VerifyOtpInput>& wire_info(wire::Tag<VerifyOtpInput>);
const wire::RecordInfo<SetServerUrlInput>& wire_info(wire::Tag<SetServerUrlInput>);

// status, signIn, signInWeb, signUpWeb, sendOtp, verifyOtp, signOut,
// setServerUrl, under their bare names.
Router routes();

}  // namespace ravlin::orpc::account
