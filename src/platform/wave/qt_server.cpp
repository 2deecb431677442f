// What the process asks of the sound server for every stream it opens.
//
// Qt Multimedia gives its streams no properties of our choosing. The sound server merges a
// client's own property list into every stream that client opens, and the client library adds
// to that list whatever PULSE_PROP holds when it connects. Qt connects more than once (one
// connection lists the devices, another carries the streams and is made when the first stream
// starts), at moments of its own choosing; so the request goes into PULSE_PROP before the first
// device is opened and stays there for the life of the process, and every connection Qt makes
// carries it.
//
// PulseAudio with its filter modules loaded, as desktops have them, honours "filter.want": it
// runs a process's playback and capture streams through one canceller. The pulse layer of
// PipeWire receives the same property. Where no canceller is offered the property is ignored
// and the streams go where they always went.
#include <QByteArray>
#include <QtGlobal>

#include "platform/wave/qt_devices.h"

namespace vorela::wave {

namespace {

constexpr char ClientPropertiesVariable[] = "PULSE_PROP";
// Where two entries name the same property the later one wins, so this goes in front of what
// the user put there: a "filter.want" of the user's own still decides.
constexpr char EchoCancelRequest[] = "filter.want=\"echo-cancel\" ";

bool wanted = true;
bool asked = false;

} // namespace

bool SetEchoCancellation(bool on) {
    if (asked) return on == wanted;
    wanted = on;
    return true;
}

bool EchoCancellation() {
    return wanted;
}

void AskSoundServer() {
    if (asked) return;
    asked = true;
    if (wanted)
        qputenv(ClientPropertiesVariable, EchoCancelRequest + qgetenv(ClientPropertiesVariable));
}

} // namespace vorela::wave
