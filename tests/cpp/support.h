// What several C++ tests share: a console that keeps what the code prints, and where the shared
// real models are.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "oxa/core/console.h"

namespace oxa::test {

// Silences and keeps what the code under test prints, for the life of the object.
struct Quiet {
  std::shared_ptr<CapturingConsole> console = std::make_shared<CapturingConsole>();
  std::shared_ptr<Console> previous = set_console(console);
  ~Quiet() { set_console(previous); }
};

// The folder of the shared models of one format ("tflite", …), beside the project.
inline std::filesystem::path shared_models_dir(const std::string& format = "tflite") {
  return std::filesystem::path(OXA_SOURCE_DIR).parent_path() / "shared" / "models" / format;
}

}  // namespace oxa::test
