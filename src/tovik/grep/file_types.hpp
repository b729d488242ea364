#pragma once
// File types: named sets of file-name globs ("rust" is "*.rs"), the table of
// built-in definitions, and the matcher that keeps or drops a walked file by
// the types a search selects (`-t`) or negates (`-T`).
//
// A definition is written "name:glob" (one more glob for the type) or
// "name:include:a,b" (every glob of the types a and b, as they are at that
// moment). Type globs are matched against the file name alone.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/walker/gitignore.hpp"
#include "tovik/walker/glob.hpp"
#include "utils/error.hpp"

namespace ravlin::tovik::grep {

struct FileTypeDef {
  std::string name;
  std::vector<std::string> globs;  // in the order they were defined

  bool operator==(const FileTypeDef&) const = default;
};

// The built-in definitions, by name.
const std::vector<FileTypeDef>& default_file_types();

class FileTypeMatcher {
 public:
  FileTypeMatcher();
  ~FileTypeMatcher();
  FileTypeMatcher(FileTypeMatcher&&) noexcept;
  FileTypeMatcher& operator=(FileTypeMatcher&&) noexcept;

  // True when no type is selected or negated (every file passes).
  bool empty() const { return selections_.empty(); }

  // The verdict on a file, by its name (the path's last component):
  // Whitelist when the deciding selection is a selected type, Ignore when it
  // is a negated type, or when types are selected and none matches; None for
  // directories and when nothing is selected. The last selection whose globs
  // match decides.
  walker::IgnoreMatch matched(std::string_view path, bool is_dir) const;

 private:
  friend class FileTypeBuilder;
  struct Selection {
    std::string name;
    bool negated = false;
  };
  std::vector<Selection> selections_;
  std::vector<std::size_t> glob_selection_;  // per glob of the set: index into selections_
  walker::GlobSet set_;
  bool has_selected_ = false;
};

class FileTypeBuilder {
 public:
  // An empty table; add_defaults() fills it with the built-in definitions.
  FileTypeBuilder() = default;

  FileTypeBuilder& add_defaults();
  // Removes a type's definition (nothing when it has none).
  FileTypeBuilder& clear(std::string_view name);
  // Adds a "name:glob" or "name:include:a,b" definition. An ill-formed
  // definition, a bad glob or an included type that does not exist fails and
  // changes nothing.
  Result<void> add_definition(std::string_view definition);
  // Adds one glob to a type.
  Result<void> add(std::string_view name, std::string_view glob);

  // Keeps files of this type (negate: drops them). Selections apply in the
  // order made.
  FileTypeBuilder& select(std::string_view name);
  FileTypeBuilder& negate(std::string_view name);

  // Every definition, by name.
  std::vector<FileTypeDef> definitions() const;

  // Fails with "unrecognized file type: <name>" for a selection of a type
  // without a definition.
  Result<FileTypeMatcher> build() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> types_;
  std::vector<std::pair<std::string, bool>> selections_;  // name, negated
};

}  // namespace ravlin::tovik::grep
