// Sizes of the window frame that forms use to turn a whole-window height into a client height.
#pragma once

constexpr int SM_CYCAPTION = 4;
constexpr int SM_CYDLGFRAME = 8;

// 0 for a metric this platform does not know.
int GetSystemMetrics(int index);
