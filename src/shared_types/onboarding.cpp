/*
 * Describes three onboarding records to the wire layer, so that they can be read and written under
 * their camelCase keys. Each wire_info overload pairs the members of its struct with a key, doc
 * text and, where a key may be missing, a default. The tag argument carries no data and only
 * selects the overload. Each table is a function-local static: built on the first call, then
 * shared by reference for the rest of the program.
 */
#include "shared_types/onboarding.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<OnboardingState>& wire_info(wire::Tag<OnboardingState>) {
  using O = OnboardingState;
  // Each field is marked or_default(), which lets an empty object stand for the initial state: the
  // three times and the directory absent, `loginDecided` false. A member added to the struct needs
  // its entry here as well, with the same mark, or files written before it existed could no longer
  // be read.
  static const auto info = wire::record<O>(
      "OnboardingState",
      "The user's journey through onboarding. Whether the onboarding flow is shown is decided by\n"
      "the completion latch `completedAt`, not re-derived from preference facts: finishing\n"
      "onboarding is a fact about the past, while current state (a host cleared during a settings\n"
      "edit, a revoked permission) can regress while the journey stays finished. Fetched with\n"
      "`onboarding.getState`; every change is announced with `onboarding_state_changed`\n"
      "carrying the whole record.",
      {
          field<&O::completed_at>(
              "completedAt",
              "When the user completed onboarding (Unix seconds). Set when the closing celebration is\n"
              "dismissed (validated against a successful first build), reconciled at start-up for\n"
              "profiles that finished before this latch existed, and cleared when the user restarts setup.")
              .or_default(),
          field<&O::mac_scanned_at>(
              "macScannedAt",
              "When the user last ran the onboarding scan of this Mac and its review of customisations\n"
              "(Unix seconds).")
              .or_default(),
          field<&O::login_decided>(
              "loginDecided",
              "True once the user signed in, or explicitly chose to bring their own API key, during onboarding.")
              .or_default(),
          field<&O::last_build_at>("lastBuildAt",
                                   "When the last successful build or evolution apply finished (Unix seconds); set\n"
                                   "by `finalize_apply`.")
              .or_default(),
          field<&O::provisional_config_dir>(
              "provisionalConfigDir",
              "Root directory that the application itself created during onboarding (by an import or\n"
              "from a starter template) and still owns: until the first successful apply clears it, a\n"
              "restart of onboarding or a new import may wipe and re-create that directory. Never set\n"
              "for a directory that the user chose and that existed before. Set and cleared by the back\n"
              "end only.")
              .or_default(),
      });
  return info;
}

const wire::RecordInfo<PendingImportFill>& wire_info(wire::Tag<PendingImportFill>) {
  using P = PendingImportFill;
  // `dir` has no or_default(), unlike `entries`: a fill that names no folder says nothing about
  // where its entries are, while a missing list simply means that no entry is recorded.
  static const auto info = wire::record<P>("PendingImportFill",
                                           "What the pending import put into a folder that was there before.",
                                           {field<&P::dir>("dir"), field<&P::entries>("entries").or_default()});
  return info;
}

const wire::RecordInfo<CreatedConfigDirs>& wire_info(wire::Tag<CreatedConfigDirs>) {
  using C = CreatedConfigDirs;
  // An empty object reads as no folders and no pending fill, so missing keys can only shrink the
  // set of folders that may be deleted, never widen it.
  static const auto info = wire::record<C>(
      "CreatedConfigDirs", "The folders the application made and may delete.",
      {field<&C::dirs>("dirs").or_default(), field<&C::pending_fill>("pendingFill").or_default()});
  return info;
}

}  // namespace ravlin::shared_types
