/*
** Test-only: records the gauge commands that the engine sends to the
** current-file gauge.  While a GaugeRecorder lives, the window system is up
** (with the silent display) and ghProgress1 names a window of a private
** class that keeps every WM_COMMAND it receives.
*/
#pragma once

#include <ostream>
#include <vector>

#include "os2/os2def.h"

struct GaugeCommand {
  ULONG command;  // 102 set range, 103 set position
  ULONG value;
  bool operator==(const GaugeCommand&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const GaugeCommand& c) {
  return out << "{" << c.command << ", " << c.value << "}";
}

class GaugeRecorder {
 public:
  GaugeRecorder();
  ~GaugeRecorder();
  GaugeRecorder(const GaugeRecorder&) = delete;
  GaugeRecorder& operator=(const GaugeRecorder&) = delete;

  // The window was made and is the gauge.
  bool Active() const;
  const std::vector<GaugeCommand>& Commands() const;
  void Clear();
};
