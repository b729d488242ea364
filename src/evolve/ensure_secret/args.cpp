/*
 * Tells the wire layer how the secret arguments map to JSON, then reads them with it. Each
 * wire_info overload describes one type, and from_value starts at the EnsureSecretArgs table,
 * whose inject and scaffold members rest on the tables of their own types. Each table is a
 * function-local static, built on the first call and shared by later ones, so the returned
 * references stay valid.
 */
#include "evolve/ensure_secret/args.hpp"

#include "wire/codec.hpp"

namespace ravlin::evolve::ensure_secret {

// Three names per value: the first is the one written.
const wire::EnumInfo<SecretInjectType>& wire_info(wire::Tag<SecretInjectType>) {
  using T = SecretInjectType;
  // Reading "nixEnv" or "nix_env" gives T::NixEnv, which is written back as "nix-env". A new alias
  // therefore goes below the hyphenated name of its value, or the written form changes.
  static const auto info = wire::enumeration<T>("SecretInjectType", "How a secret is wired into a Nix file.",
                                                {{T::NixEnv, "nix-env"},
                                                 {T::NixEnv, "nixEnv"},
                                                 {T::NixEnv, "nix_env"},
                                                 {T::NixFile, "nix-file"},
                                                 {T::NixFile, "nixFile"},
                                                 {T::NixFile, "nix_file"},
                                                 {T::ServiceBinding, "service-binding"},
                                                 {T::ServiceBinding, "serviceBinding"},
                                                 {T::ServiceBinding, "service_binding"}});
  return info;
}

// Raw has its own pair of aliases, "raw-yaml" and "raw_yaml", and is written back as plain "raw".
const wire::EnumInfo<SecretScaffoldType>& wire_info(wire::Tag<SecretScaffoldType>) {
  using T = SecretScaffoldType;
  static const auto info = wire::enumeration<T>("SecretScaffoldType", "The skeleton of a new secret file.",
                                                {{T::Raw, "raw"},
                                                 {T::Raw, "raw-yaml"},
                                                 {T::Raw, "raw_yaml"},
                                                 {T::EnvFile, "env-file"},
                                                 {T::EnvFile, "envFile"},
                                                 {T::EnvFile, "env_file"},
                                                 {T::YamlMap, "yaml-map"},
                                                 {T::YamlMap, "yamlMap"},
                                                 {T::YamlMap, "yaml_map"}});
  return info;
}

// The field order is also the order in which an array is read: type, file, target. Swapping two
// lines would change what a positional argument means.
const wire::RecordInfo<SecretInject>& wire_info(wire::Tag<SecretInject>) {
  using R = SecretInject;
  static const auto info = wire::record<R>("SecretInject", "",
                                           {
                                               wire::field<&R::type>("type"),
                                               wire::field<&R::file>("file"),
                                               wire::field<&R::target>("target"),
                                           });
  return info;
}

// Both members are optional, so a missing keys list can be told apart from an empty one.
const wire::RecordInfo<SecretScaffold>& wire_info(wire::Tag<SecretScaffold>) {
  using R = SecretScaffold;
  static const auto info = wire::record<R>("SecretScaffold", "",
                                           {
                                               wire::field<&R::type>("type"),
                                               wire::field<&R::keys>("keys"),
                                           });
  return info;
}

const wire::RecordInfo<EnsureSecretArgs>& wire_info(wire::Tag<EnsureSecretArgs>) {
  using R = EnsureSecretArgs;
  static const auto info = wire::record<R>("EnsureSecretArgs", "",
                                           {
                                               wire::field<&R::name>("name"),
                                               wire::field<&R::inject>("inject"),
                                               wire::field<&R::scaffold>("scaffold"),
                                           });
  return info;
}

// Blank texts are not looked for here; inject_secret trims the file and target and refuses them
// when nothing is left.
Result<EnsureSecretArgs> read_args(const wire::Value& args) { return wire::from_value<EnsureSecretArgs>(args); }

}  // namespace ravlin::evolve::ensure_secret
