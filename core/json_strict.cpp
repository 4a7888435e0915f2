#include "core/json_strict.h"

#include "core/text.h"

#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvane {

struct JsonDocument::Orders {
    std::unordered_map<const json::object_t*, std::vector<KeyEntry>> by_object;
    // Earlier values of repeated keys, which the key entries still point to.
    std::deque<json> replaced;
};

JsonDocument::JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

KeyOrder JsonDocument::keys_of(const json& object) const {
    if (!orders_ || !object.is_object()) return {};
    auto it = orders_->by_object.find(object.get_ptr<const json::object_t*>());
    if (it == orders_->by_object.end()) return {};
    return it->second;
}

namespace {

// Builds the value the way nlohmann's own DOM parser does, with three additions: a depth bound,
// repeated keys noticed (the later value replaces the earlier, as in the plain parser), and,
// when asked, each object's keys in text order.
class Builder {
public:
    Builder(std::size_t max_depth, JsonDocument::Orders* orders) : max_depth_(max_depth), orders_(orders) {}

    json root;
    std::optional<std::string> first_duplicate;
    std::string error;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t& v) { return put(json(json::binary_t(std::move(v)))); }

    bool start_object(std::size_t) { return open(json(json::value_t::object)); }
    bool start_array(std::size_t) { return open(json(json::value_t::array)); }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool key(json::string_t& name) {
        auto& object = *stack_.back()->get_ptr<json::object_t*>();
        auto [it, inserted] = object.try_emplace(std::move(name));
        std::vector<KeyEntry>* order = orders_ ? &orders_->by_object[&object] : nullptr;
        if (!inserted) {
            if (!first_duplicate) first_duplicate = it->first;
            // The later value wins in the object. A document keeps the earlier one alive (at a
            // stable address) for its own key entry, so a record reader sees every occurrence.
            if (order) {
                orders_->replaced.push_back(std::move(it->second));
                for (auto entry = order->rbegin(); entry != order->rend(); ++entry)
                    if (entry->value == &it->second) {
                        entry->value = &orders_->replaced.back();
                        break;
                    }
            }
            it->second = json();
        }
        slot_ = &it->second;
        if (order) order->push_back({&it->first, &it->second});
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = without_cut_characters(e.what());
        return false;
    }

private:
    json* place(json&& value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json* parent = stack_.back();
        if (parent->is_array()) {
            auto& array = *parent->get_ptr<json::array_t*>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
    bool put(json&& value) {
        place(std::move(value));
        return true;
    }
    bool open(json&& container) {
        if (stack_.size() >= max_depth_) {
            error = fmt::format("JSON nested deeper than {} levels", max_depth_);
            return false;
        }
        json* node = place(std::move(container));
        if (orders_ && node->is_object()) orders_->by_object.try_emplace(node->get_ptr<json::object_t*>());
        stack_.push_back(node);
        return true;
    }

    std::size_t max_depth_;
    JsonDocument::Orders* orders_;
    std::vector<json*> stack_;
    json* slot_ = nullptr;
};

Failure duplicate_field(std::string_view key) { return fail("duplicate field `{}`", key); }

Result<void> check_size(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.max_bytes)
        return fail("JSON text of {} bytes is over the limit of {} bytes", text.size(), limits.max_bytes);
    return ok();
}

Result<void> run(std::string_view text, Builder& builder) {
    bool parsed = false;
    try {
        // Strict: one value, nothing but white space after it.
        parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    } catch (const json::exception& e) {
        return fail(without_cut_characters(e.what()));
    }
    if (!parsed) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return ok();
}

}  // namespace

Result<json> parse_strict(std::string_view text, JsonLimits limits) {
    TRY(check_size(text, limits));
    Builder builder(limits.max_depth, nullptr);
    TRY(run(text, builder));
    // A syntax error anywhere outranks a repeated key, as it would in a reader that stops at the
    // first repeat only once it has the whole text.
    if (builder.first_duplicate) return duplicate_field(*builder.first_duplicate);
    return std::move(builder.root);
}

Result<JsonDocument> parse_document(std::string_view text, JsonLimits limits, bool keep_key_order) {
    TRY(check_size(text, limits));
    JsonDocument document;
    if (keep_key_order) document.orders_ = std::make_unique<JsonDocument::Orders>();
    Builder builder(limits.max_depth, document.orders_.get());
    TRY(run(text, builder));
    document.root_ = std::move(builder.root);
    document.first_repeat_ = std::move(builder.first_duplicate);
    return document;
}

Result<void> JsonDocument::refuse_repeats() const {
    if (first_repeat_) return duplicate_field(*first_repeat_);
    return ok();
}

std::string_view without_exception_tag(std::string_view error) {
    if (auto end = error.find("] "); !error.empty() && error.front() == '[' && end != error.npos)
        error.remove_prefix(end + 2);
    return error;
}

}  // namespace corvane
