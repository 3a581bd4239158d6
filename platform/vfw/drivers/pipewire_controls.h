// The controls a PipeWire node offers (its PropInfo parameters) with their values (its Props),
// as a Source dialog shows them: integers with a range, switches and lists of choices.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct spa_pod;
struct spa_pod_builder;

struct PipeWireControl {
  enum class Kind { Integer, Boolean, Menu };
  std::uint32_t id = 0;  // the property's key (SPA_PROP_*)
  std::string name;
  Kind kind = Kind::Integer;
  std::int32_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
  std::int32_t value = 0;
  std::vector<std::pair<std::int32_t, std::string>> menu;  // value and label
};

// Adds the control one PropInfo parameter describes; controls of other types (floats,
// strings, parameter lists) are left out.
void AddControl(const spa_pod* propInfo, std::vector<PipeWireControl>* controls);
// Takes the values a Props parameter holds into the controls it names.
void ReadControlValues(const spa_pod* props, std::vector<PipeWireControl>* controls);
// A Props parameter that sets one control.
const spa_pod* BuildControlValue(spa_pod_builder* builder, const PipeWireControl& control,
                                 std::int32_t value);
