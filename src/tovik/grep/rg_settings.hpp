#pragma once
// How the parsed command line becomes the objects that search: the two line
// searchers (for files named on the command line and for files found by
// walking) and the regular-expression matcher of either engine. Error texts
// of the searcher builder already begin with "rg: "; the matcher builders
// return the engine's own error text.

#include <memory>
#include <string>
#include <vector>

#include "tovik/grep/matcher.hpp"
#include "tovik/grep/rg_cli.hpp"
#include "tovik/grep/searcher.hpp"

namespace ravlin::tovik::grep::rg {

Result<Searcher> build_searcher(const RgCli& cli, const RgRunOptions& options, bool explicit_path);

MatcherConfig matcher_config(const RgCli& cli);
Result<std::unique_ptr<Matcher>> build_default_matcher(const std::vector<std::string>& patterns, const RgCli& cli);
Result<std::unique_ptr<Matcher>> build_pcre_matcher(const std::vector<std::string>& patterns, const RgCli& cli);

}  // namespace ravlin::tovik::grep::rg
