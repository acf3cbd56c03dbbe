#pragma once

#include <QObject>

namespace zv {

// What the virtual microphone carries: nothing, the voice agent, or the user's real microphone.
// Its own header so that the engine, which follows the mode, needs nothing else of the state.
// Raw values equal the case names ("silence", "agent", "real").
namespace mic {
Q_NAMESPACE
enum class MicMode { silence, agent, real };
Q_ENUM_NS(MicMode)
}  // namespace mic

using mic::MicMode;

}  // namespace zv
