// The call-out guard: after each thing a call-out may do to the object that made it, the
// guard's answer, read also once the object is gone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/vfw/call_out.h"

namespace {

TEST(CallOutGuard, SaysWhatTheCallLeftStanding) {
  struct Case {
    const char* what;
    std::function<void(std::unique_ptr<Lifeline>&)> call;
    Survived left;
  };
  const Case cases[] = {
      {"nothing", [](std::unique_ptr<Lifeline>&) {}, Survived::Everything},
      {"item given up", [](std::unique_ptr<Lifeline>& l) { l->Released(); }, Survived::Released},
      {"detached", [](std::unique_ptr<Lifeline>& l) { l->Detached(); }, Survived::Reattached},
      // The weakest wins, whatever came first.
      {"detached, then an item",
       [](std::unique_ptr<Lifeline>& l) {
         l->Detached();
         l->Released();
       },
       Survived::Reattached},
      {"closed", [](std::unique_ptr<Lifeline>& l) { l->Close(); }, Survived::Closing},
      {"released, then closed",
       [](std::unique_ptr<Lifeline>& l) {
         l->Released();
         l->Close();
       },
       Survived::Closing},
      {"deleted", [](std::unique_ptr<Lifeline>& l) { l.reset(); }, Survived::Nothing},
      {"closed, then deleted",
       [](std::unique_ptr<Lifeline>& l) {
         l->Close();
         l.reset();
       },
       Survived::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto life = std::make_unique<Lifeline>();
    life->Released();  // what happened before the call does not count
    const CallOutGuard guard(*life);
    c.call(life);
    EXPECT_EQ(guard.Left(), c.left);
    EXPECT_EQ(guard.Alive(), c.left != Survived::Nothing);
  }
}

TEST(CallOutGuard, NestedCallOutsEachSeeTheirOwnStretch) {
  Lifeline life;
  Survived inner = Survived::Nothing;
  const Survived outer = RunCallOut(life, [&] {
    life.Released();
    inner = RunCallOut(life, [] {});
  });
  EXPECT_EQ(inner, Survived::Everything) << "the item was given up before the inner call";
  EXPECT_EQ(outer, Survived::Released);
}

}  // namespace
