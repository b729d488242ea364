#include "tovik/grep/rg_io.hpp"

#include <string>

#include "tovik/ctx/ctx.hpp"

namespace ravlin::tovik::grep::rg {

void eprint(std::string_view line) {
  std::string text(line);
  text += '\n';
  ctx::CtxStderr err;
  // A diagnostic that cannot be written has nowhere else to go.
  (void)ctx::write_all(err, text);
}

}  // namespace ravlin::tovik::grep::rg
