#include "features/clipboard/owner_watch.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

namespace corvane::clipboard {

namespace {

template <class T>
struct FreeReply {
    void operator()(T* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

}  // namespace

// XCB rather than Xlib: a broken connection is a state to look at, not a process exit.
struct OwnerWatch::Connection {
    xcb_connection_t* xcb = nullptr;
    uint8_t first_event = 0;
    ~Connection() {
        if (xcb) xcb_disconnect(xcb);
    }
};

OwnerWatch::OwnerWatch() {
    auto connection = std::make_unique<Connection>();
    int screen_number = 0;
    connection->xcb = xcb_connect(nullptr, &screen_number);
    xcb_connection_t* c = connection->xcb;
    if (!c || xcb_connection_has_error(c)) return;

    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!extension || !extension->present) return;
    // The server answers selection events only to clients that said which version they speak.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    if (!version) return;

    static constexpr char kClipboard[] = "CLIPBOARD";
    Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(kClipboard), kClipboard), nullptr));
    if (!atom) return;

    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem <= 0) return;

    const uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
    // Checked, so the subscription is in force once this returns: no change can slip by unseen.
    auto cookie = xcb_xfixes_select_selection_input_checked(c, screens.data->root, atom->atom, mask);
    if (Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie)); error) return;

    connection->first_event = extension->first_event;
    connection_ = std::move(connection);
}

OwnerWatch::~OwnerWatch() = default;

bool OwnerWatch::active() const { return connection_ != nullptr; }

bool OwnerWatch::owner_changed() {
    if (!connection_) return false;
    xcb_connection_t* c = connection_->xcb;
    // A round trip: every event the server sent before answering it is in our queue afterwards.
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // A connection that broke cannot vouch for anything.
    if (!focus || xcb_connection_has_error(c)) return true;
    bool changed = false;
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
        if ((event->response_type & 0x7f) == connection_->first_event + XCB_XFIXES_SELECTION_NOTIFY) changed = true;
    }
    return changed;
}

}  // namespace corvane::clipboard
