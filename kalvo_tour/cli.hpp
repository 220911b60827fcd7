// The program's single entry: command-line grammar, dispatch and failure handling.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kalvo_tour {

/// Runs the program with `argv` (without the program name); returns the exit status.
/// No arguments opens the window.
int main(const std::vector<std::string>& argv);

/// Process entry: argc/argv as the C runtime passes them.
int main(int argc, char** argv);

}  // namespace kalvo_tour
