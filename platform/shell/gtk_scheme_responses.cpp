#include "platform/shell/gtk_scheme_responses.h"

#include "core/text.h"
#include "platform/shell/byte_range.h"
#include "platform/shell/page_policy.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <climits>
#include <cstdlib>
#include <optional>

// A stream that ends after a set number of bytes of another one: the slice of a file a byte range
// asks for, read on demand rather than into memory.
extern "C" {
typedef struct {
    GInputStream parent_instance;
    GInputStream* base;
    guint64 remaining;
} CorvaneSliceStream;

typedef struct {
    GInputStreamClass parent_class;
} CorvaneSliceStreamClass;
}

G_DEFINE_TYPE(CorvaneSliceStream, corvane_slice_stream, G_TYPE_INPUT_STREAM)

static gssize corvane_slice_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                        GError** error) {
    auto* self = reinterpret_cast<CorvaneSliceStream*>(stream);
    if (self->remaining == 0) return 0;
    if (count > self->remaining) count = static_cast<gsize>(self->remaining);
    gssize n = g_input_stream_read(self->base, buffer, count, cancellable, error);
    if (n > 0) self->remaining -= static_cast<guint64>(n);
    return n;
}

static gboolean corvane_slice_stream_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
    return g_input_stream_close(reinterpret_cast<CorvaneSliceStream*>(stream)->base, cancellable, error);
}

static void corvane_slice_stream_finalize(GObject* object) {
    g_clear_object(&reinterpret_cast<CorvaneSliceStream*>(object)->base);
    G_OBJECT_CLASS(corvane_slice_stream_parent_class)->finalize(object);
}

static void corvane_slice_stream_class_init(CorvaneSliceStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = corvane_slice_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = corvane_slice_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = corvane_slice_stream_close;
}

static void corvane_slice_stream_init(CorvaneSliceStream* self) {
    self->base = nullptr;
    self->remaining = 0;
}

namespace corvane::shell::gtk_schemes {

namespace {

GInputStream* slice_of(GInputStream* base, guint64 length) {
    auto* slice = static_cast<CorvaneSliceStream*>(g_object_new(corvane_slice_stream_get_type(), nullptr));
    slice->base = G_INPUT_STREAM(g_object_ref(base));
    slice->remaining = length;
    return G_INPUT_STREAM(slice);
}

const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 416: return "Range Not Satisfiable";
        default: return "";
    }
}

SoupMessageHeaders* cors_headers() {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    return headers;
}

// `stream` may be null for an answer without a body; the response takes its own reference.
void respond(WebKitURISchemeRequest* request, int status, GInputStream* stream, gint64 length,
             const char* content_type, SoupMessageHeaders* headers) {
    GInputStream* body = stream ? G_INPUT_STREAM(g_object_ref(stream)) : g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, stream ? length : 0);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_of(status));
    webkit_uri_scheme_response_set_content_type(response, content_type);
    // Also as a header: scripts read the type from the headers of a fetch.
    soup_message_headers_replace(headers, "Content-Type", content_type);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

void respond_empty(WebKitURISchemeRequest* request, int status, SoupMessageHeaders* headers = nullptr) {
    respond(request, status, nullptr, 0, "text/plain", headers ? headers : cors_headers());
}

std::optional<std::string> real_path(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    free(resolved);
    return out;
}

std::string content_type_of(const std::string& path) {
    gchar* guessed = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
    std::string out = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(guessed);
    return out;
}

}  // namespace

void finish_page(WebKitURISchemeRequest* request, std::string bytes, const std::string& content_type) {
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string policy(kAppPagePolicy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    respond(request, 200, stream, static_cast<gint64>(g_bytes_get_size(data)), content_type.c_str(), headers);
    g_object_unref(stream);
    g_bytes_unref(data);
}

void answer_local_file(WebKitURISchemeRequest* request, const std::function<bool(const std::string&)>& allowed) {
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    std::string method = method_text ? method_text : "GET";

    // A preflight for a fetch with a Range the browser does not count as simple.
    if (method == "OPTIONS") {
        SoupMessageHeaders* headers = cors_headers();
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Range");
        return respond_empty(request, 204, headers);
    }
    if (method != "GET" && method != "HEAD") {
        SoupMessageHeaders* headers = cors_headers();
        soup_message_headers_append(headers, "Allow", "GET, HEAD, OPTIONS");
        return respond_empty(request, 405, headers);
    }

    const char* raw = webkit_uri_scheme_request_get_path(request);
    auto canonical = real_path(to_utf8_lossy(percent_decode(raw ? raw : "")));
    if (!canonical) return respond_empty(request, 404);
    if (!allowed(*canonical)) return respond_empty(request, 403);

    GFile* file = g_file_new_for_path(canonical->c_str());
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                        G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    GFileInputStream* stream = info && g_file_info_get_file_type(info) == G_FILE_TYPE_REGULAR
                                   ? g_file_read(file, nullptr, nullptr)
                                   : nullptr;
    auto size = info ? static_cast<std::uint64_t>(g_file_info_get_size(info)) : 0;
    if (info) g_object_unref(info);
    g_object_unref(file);
    if (!stream) return respond_empty(request, 404);

    std::optional<std::string_view> range_header;
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    if (const char* range = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr)
        range_header = range;
    RangeAnswer range = answer_range(range_header, size);

    SoupMessageHeaders* headers = cors_headers();
    if (!range.content_range.empty())
        soup_message_headers_append(headers, "Content-Range", range.content_range.c_str());
    if (range.status == 416) {
        g_object_unref(stream);
        return respond_empty(request, 416, headers);
    }
    if (range.offset > 0 &&
        !g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(range.offset), G_SEEK_SET, nullptr, nullptr)) {
        g_object_unref(stream);
        soup_message_headers_unref(headers);
        return respond_empty(request, 404);
    }
    // A HEAD answer tells the length of what a GET would send, and sends none of it.
    soup_message_headers_set_content_length(headers, static_cast<goffset>(range.length));
    guint64 sent = method == "HEAD" ? 0 : range.length;
    GInputStream* body = slice_of(G_INPUT_STREAM(stream), sent);
    respond(request, range.status, body, static_cast<gint64>(sent), content_type_of(*canonical).c_str(), headers);
    g_object_unref(body);
    g_object_unref(stream);
}

}  // namespace corvane::shell::gtk_schemes
