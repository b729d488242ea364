#pragma once
// The in-app editor: "editor" reads and saves a file named by its path in
// the configuration repository (never outside it; a save must pass the
// syntax check of its file type), and "lsp" runs the Nix language server and
// carries its messages ("lsp:message" events, "lsp:exit" when its output
// ends). Each runs its twin shell command's body; failures go to the error
// record as they are, without a command error line.

#include "orpc/router.hpp"

namespace ravlin::orpc {

namespace editor {
// readFile, writeFile.
Router routes();
}  // namespace editor

namespace lsp {
// start, send, stop.
Router routes();
}  // namespace lsp

}  // namespace ravlin::orpc
