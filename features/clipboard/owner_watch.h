#pragma once
// Tells whether the clipboard selection changed hands while a read was under way. A read asks
// the owner for its targets and then for one of them in separate runs of the clipboard
// program; when another application takes the clipboard in between, the second answer comes
// from an owner that never advertised the target (xclip answers any target with its one
// content), so the read has to be done again.
#include <memory>

namespace corvane::clipboard {

class OwnerWatch {
public:
    // Starts watching the CLIPBOARD selection of the X server named by DISPLAY. Without a
    // display or the XFIXES extension nothing can be watched: `active()` is false.
    OwnerWatch();
    ~OwnerWatch();
    OwnerWatch(const OwnerWatch&) = delete;
    OwnerWatch& operator=(const OwnerWatch&) = delete;

    bool active() const;

    // Whether the owner changed (or the owner went away) since the watch started. Makes one
    // round trip first, so every change the server made before this call is counted.
    bool owner_changed();

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace corvane::clipboard
