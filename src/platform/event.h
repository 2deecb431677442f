// SPDX-License-Identifier: GPL-3.0-or-later
// Published events: a handler plus the name it is stored under.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/object.h"

namespace vorela {

// An event fires only while assigned. The handler name is what the component's stored
// description says (for example "Belmora1Called"); handlers set from code may leave it empty.
template <class... Args> class TEvent {
public:
    using Handler = std::function<void(Args...)>;

    TEvent() = default;
    TEvent(Handler handler, std::string name = {})
        : handler_(std::move(handler)), name_(std::move(name)) {}

    bool Assigned() const { return static_cast<bool>(handler_); }
    explicit operator bool() const { return Assigned(); }
    void operator()(Args... args) const { handler_(std::forward<Args>(args)...); }

    const std::string& HandlerName() const { return name_; }
    const Handler& handler() const { return handler_; }

private:
    Handler handler_;
    std::string name_;
};

// (Sender, text): the shape of the telephone's own reports.
using TGeneralEvent = TEvent<TObject*, const AnsiString&>;
// (Sender): timers and sent notices.
using TNotifyEvent = TEvent<TObject*>;

} // namespace vorela
