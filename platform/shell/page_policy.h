#pragma once
// The content-security policy of the app's own pages (every response of corvane://localhost/).
// Frames made from srcdoc inherit it, so documents shown that way run under it too.
#include <string_view>

namespace corvane::shell {

// - scripts only from the app itself; WebAssembly for the PDF viewer's image decoders;
// - styles from the app and inline (the editor and the diagram renderer inject theirs), and
//   the style sheets and fonts of workspace documents shown in previews (local files and the
//   workspace file server);
// - pictures, media and fetches from the app, local files ("asset:"), and the workspace file
//   server and other loopback servers of the app; data and blob pictures made by the page;
// - frames from the app and the loopback servers (a live preview's server names itself
//   "localhost"); workers from the app or made by it;
// - no plugins; a <base> only towards the app, local files or the loopback servers (document
//   previews resolve their relative addresses through one).
inline constexpr std::string_view kAppPagePolicy =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline' asset: http://127.0.0.1:*; "
    "img-src 'self' asset: http://127.0.0.1:* data: blob:; "
    "media-src 'self' asset: http://127.0.0.1:* data: blob:; "
    "connect-src 'self' asset: http://127.0.0.1:* ws://127.0.0.1:*; "
    "font-src 'self' data: asset: http://127.0.0.1:*; "
    "frame-src 'self' http://127.0.0.1:* http://localhost:*; "
    "worker-src 'self' blob:; "
    "object-src 'none'; "
    "base-uri 'self' asset: http://127.0.0.1:*";

}  // namespace corvane::shell
