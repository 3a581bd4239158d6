/*
 * Turns the SPA pods that describe a node's controls into PipeWireControl entries, and a chosen
 * value back into a pod. AddControl parses one PropInfo object into the caller's list;
 * ReadControlValues then overwrites the values of entries already there, and BuildControlValue
 * packs one value into a Props object. The property id ties the three together, so the controls
 * have to be added before their values are read: a value whose id is not in the list is dropped.
 */
#include "platform/vfw/drivers/pipewire_controls.h"

#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cstring>

namespace {

// Up to `most` values of a pod of `type` (4-byte Int or Bool values), default first.
std::vector<std::int32_t> IntValues(const spa_pod* pod, std::uint32_t type, std::uint32_t* choice,
                                    std::uint32_t most = 64) {
  std::vector<std::int32_t> values;
  // A choice shorter than its own header would count its values from bytes past its end.
  if (spa_pod_is_choice(pod) == 0 && pod->type == SPA_TYPE_Choice) return values;
  // A pod that is no choice comes back as itself, with a count of 1 and SPA_CHOICE_None, so plain
  // values and choices share the code below.
  std::uint32_t count = 0;
  const spa_pod* first = spa_pod_get_values(pod, &count, choice);
  // An empty result tells AddControl that the pod is not of this type, and makes it try the next
  // one.
  if (!first || first->type != type || first->size < sizeof(std::int32_t)) return values;
  const auto* body = static_cast<const std::uint8_t*>(SPA_POD_BODY_CONST(first));
  for (std::uint32_t i = 0; i < std::min(count, most); ++i) {
    std::int32_t value = 0;
    // Elements lie as far apart as their declared size says, which may be more than four bytes.
    std::memcpy(&value, body + std::size_t(i) * first->size, sizeof value);
    values.push_back(value);
  }
  return values;
}

// The labels of an enumeration: a struct of value and label pairs.
std::vector<std::pair<std::int32_t, std::string>> Labels(const spa_pod* pod) {
  std::vector<std::pair<std::int32_t, std::string>> labels;
  if (!pod || !spa_pod_is_struct(pod)) return labels;
  std::int32_t value = 0;
  bool haveValue = false;
  const void* body = SPA_POD_BODY_CONST(pod);
  const std::uint32_t size = SPA_POD_BODY_SIZE(pod);
  for (auto* item = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, item);
       item = static_cast<const spa_pod*>(spa_pod_next(item))) {
    const char* text = nullptr;
    // Values and labels must alternate: 0, "Off", 1, "On" gives two pairs. An item out of turn
    // drops the value being held, so 0, 1, "On" gives none.
    if (!haveValue && spa_pod_get_int(item, &value) == 0) {
      haveValue = true;
    } else if (haveValue && spa_pod_get_string(item, &text) == 0 && text) {
      labels.emplace_back(value, text);
      haveValue = false;
    } else {
      haveValue = false;
    }
  }
  return labels;
}

}  // namespace

// Builds the control in a local and touches the list last, so a parameter given up on leaves the
// list as it was. Int is tried first, then Bool; a type that is neither ends in a return.
void AddControl(const spa_pod* propInfo, std::vector<PipeWireControl>* controls) {
  if (!propInfo || !spa_pod_is_object_type(propInfo, SPA_TYPE_OBJECT_PropInfo)) return;
  const auto* object = reinterpret_cast<const spa_pod_object*>(propInfo);
  const spa_pod_prop* idProp = spa_pod_object_find_prop(object, nullptr, SPA_PROP_INFO_id);
  const spa_pod_prop* typeProp = spa_pod_object_find_prop(object, nullptr, SPA_PROP_INFO_type);
  if (!idProp || !typeProp) return;
  bool isParam = false;
  const spa_pod_prop* paramsProp = spa_pod_object_find_prop(object, nullptr, SPA_PROP_INFO_params);
  // Properties of the node's parameter list are not controls of the picture.
  if (paramsProp && spa_pod_get_bool(&paramsProp->value, &isParam) == 0 && isParam) return;
  PipeWireControl control;
  if (spa_pod_get_id(&idProp->value, &control.id) != 0) return;
  const char* name = nullptr;
  // The description wins; the name is read when no description gave a string. The text still lies
  // in the pod until it is copied below.
  for (std::uint32_t key : {SPA_PROP_INFO_description, SPA_PROP_INFO_name}) {
    const spa_pod_prop* prop = spa_pod_object_find_prop(object, nullptr, key);
    if (!name && prop) spa_pod_get_string(&prop->value, &name);
  }
  control.name = name ? name : "Control " + std::to_string(control.id);
  std::uint32_t choice = SPA_CHOICE_None;
  std::vector<std::int32_t> values = IntValues(&typeProp->value, SPA_TYPE_Int, &choice);
  if (!values.empty()) {
    // The default stands in as the current value until ReadControlValues finds the real one.
    control.defaultValue = control.value = values[0];
    // Range and Step hold default, minimum, maximum and, for Step, the step: {50, 0, 100, 5} gives
    // 0 to 100 in steps of 5.
    if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && values.size() >= 3) {
      control.minimum = values[1];
      // Keeps the maximum from falling below the minimum: ends of 10 and 5 become 10 and 10.
      control.maximum = std::max(values[1], values[2]);
      if (choice == SPA_CHOICE_Step && values.size() >= 4 && values[3] > 0) {
        control.step = values[3];
      }
    } else if (choice == SPA_CHOICE_Enum && values.size() > 1) {
      control.kind = PipeWireControl::Kind::Menu;
      const spa_pod_prop* labelsProp =
          spa_pod_object_find_prop(object, nullptr, SPA_PROP_INFO_labels);
      const auto labels = Labels(labelsProp ? &labelsProp->value : nullptr);
      // Starts at 1 because the first value is the default, which the alternatives repeat: {1, 0,
      // 1, 2} gives a menu of 0, 1 and 2.
      for (std::size_t i = 1; i < values.size(); ++i) {
        std::string label = std::to_string(values[i]);
        for (const auto& [value, text] : labels) {
          if (value == values[i]) label = text;
        }
        control.menu.emplace_back(values[i], std::move(label));
      }
    } else {
      // With no usable range the control is pinned to its one value.
      control.minimum = control.maximum = values[0];
    }
  } else {
    values = IntValues(&typeProp->value, SPA_TYPE_Bool, &choice);
    if (values.empty()) return;
    control.kind = PipeWireControl::Kind::Boolean;
    control.defaultValue = control.value = values[0] != 0;
    control.maximum = 1;
  }
  // A control announced again replaces its entry in place, which keeps its position and leaves one
  // entry for an id.
  for (PipeWireControl& known : *controls) {
    if (known.id == control.id) {
      known = std::move(control);
      return;
    }
  }
  controls->push_back(std::move(control));
}

// Controls the parameter does not name keep their values, as do those whose property is neither an
// Int nor a Bool. Values are stored as sent, without being held to the control's range.
void ReadControlValues(const spa_pod* props, std::vector<PipeWireControl>* controls) {
  if (!props || !spa_pod_is_object_type(props, SPA_TYPE_OBJECT_Props)) return;
  const auto* object = reinterpret_cast<const spa_pod_object*>(props);
  const spa_pod_prop* prop = nullptr;
  SPA_POD_OBJECT_FOREACH(object, prop) {
    for (PipeWireControl& control : *controls) {
      if (control.id != prop->key) continue;
      std::int32_t value = 0;
      bool on = false;
      if (spa_pod_get_int(&prop->value, &value) == 0) {
        control.value = value;
      } else if (spa_pod_get_bool(&prop->value, &on) == 0) {
        control.value = on;
      }
    }
  }
}

// The pod returned lies in the builder's buffer and lasts no longer than that; it is null when the
// buffer was too small. A menu's value goes out as an Int, just like an integer control's.
const spa_pod* BuildControlValue(spa_pod_builder* builder, const PipeWireControl& control,
                                 std::int32_t value) {
  spa_pod_frame frame{};
  spa_pod_builder_push_object(builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  spa_pod_builder_prop(builder, control.id, 0);
  if (control.kind == PipeWireControl::Kind::Boolean) {
    spa_pod_builder_bool(builder, value != 0);
  } else {
    spa_pod_builder_int(builder, value);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &frame));
}
