// A choice pod cut short, as a node that sends a broken parameter makes one: its header says
// `bytes` body bytes, fewer than a choice's own header takes (its kind and flags, then the
// values' pod header), and only the first `bytes` of that header follow. The header is that of
// a choice of `kind` over values of `valueType`, `valueBytes` each.
#pragma once

#include <spa/pod/builder.h>

#include <cstdint>

inline auto ShortChoice(std::uint32_t bytes, std::uint32_t kind, std::uint32_t valueBytes,
                        std::uint32_t valueType) {
  return [=](spa_pod_builder* b) {
    const spa_pod header{bytes, SPA_TYPE_Choice};
    const std::uint32_t body[4] = {kind, 0, valueBytes, valueType};
    spa_pod_builder_raw(b, &header, sizeof header);
    spa_pod_builder_raw(b, body, bytes);
  };
}
