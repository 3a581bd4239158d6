// What the PipeWire camera makes of control descriptions whose bytes make no sense, as
// another process may send them.
#include <gtest/gtest.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/vfw/drivers/pipewire_controls.h"
#include "tests/pipewire/short_choice.h"

namespace {

// A PropInfo parameter for control `id` whose type property the writer puts last, alone in an
// allocation of its own (padded to 8 bytes as a message pads it), so that a read past the
// parameter is a read past the allocation.
std::vector<std::uint8_t> PropInfo(std::uint32_t id,
                                   const std::function<void(spa_pod_builder*)>& type) {
  std::uint8_t storage[512];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof storage);
  spa_pod_frame object{};
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo);
  spa_pod_builder_prop(&b, SPA_PROP_INFO_id, 0);
  spa_pod_builder_id(&b, id);
  spa_pod_builder_prop(&b, SPA_PROP_INFO_type, 0);
  type(&b);
  const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
  std::vector<std::uint8_t> bytes(SPA_ROUND_UP_N(SPA_POD_SIZE(pod), 8), 0);
  std::memcpy(bytes.data(), pod, SPA_POD_SIZE(pod));
  return bytes;
}

TEST(PipeWireControls, TypesThatMakeNoSenseGiveNoControl) {
  const struct {
    const char* what;
    std::function<void(spa_pod_builder*)> type;
  } cases[] = {
      {"a choice without its header, the last bytes the node sent",
       ShortChoice(0, SPA_CHOICE_Range, 4, SPA_TYPE_Int)},
      {"a choice without the header of its values",
       ShortChoice(8, SPA_CHOICE_Range, 4, SPA_TYPE_Int)},
      {"a choice of no values",
       [](spa_pod_builder* b) {
         spa_pod_frame frame{};
         spa_pod_builder_push_choice(b, &frame, SPA_CHOICE_Range, 0);
         spa_pod_builder_pop(b, &frame);
       }},
      {"a string", [](spa_pod_builder* b) { spa_pod_builder_string(b, "on"); }},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes = PropInfo(SPA_PROP_brightness, c.type);
    std::vector<PipeWireControl> controls;
    AddControl(reinterpret_cast<const spa_pod*>(bytes.data()), &controls);
    EXPECT_TRUE(controls.empty()) << c.what;
  }
}

}  // namespace
