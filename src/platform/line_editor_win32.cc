// The Windows console edits its own input line (cursor keys, history with Up and Down, F7),
// so lines are read through the plain reader there and no editor of the program's own is
// started.
#include "platform/line_editor.h"

namespace ostrel::platform {

std::unique_ptr<LineEditor> LineEditor::forTerminal() { return nullptr; }

}  // namespace ostrel::platform
