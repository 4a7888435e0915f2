#include "features/browser/page_rules.h"

#include "core/json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

namespace corvane::browser {

namespace {
std::string_view trim(std::string_view text) {
    const char* space = " \t\n\r\f\v";
    auto start = text.find_first_not_of(space);
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(space);
    return text.substr(start, end - start + 1);
}
}  // namespace

std::string normalize_url(std::string_view text) {
    std::string_view url = trim(text);
    if (url.empty()) return "about:blank";
    if (url.find("://") != std::string_view::npos || url.starts_with("about:") || url.starts_with("data:"))
        return std::string(url);
    return "https://" + std::string(url);
}

std::optional<NamedKey> named_key(std::string_view name) {
    static constexpr NamedKey keys[] = {
        {"Enter", 13},   {"Tab", 9},       {"Escape", 27},    {"Backspace", 8}, {"Delete", 46},
        {"ArrowUp", 38}, {"ArrowDown", 40}, {"ArrowLeft", 37}, {"ArrowRight", 39}, {"PageUp", 33},
        {"PageDown", 34}, {"Home", 36},     {"End", 35},
    };
    for (const auto& key : keys)
        if (key.name == name) return key;
    return std::nullopt;
}

namespace {

// Decodes one UTF-8 sequence at `at`; a broken byte counts as itself.
char32_t next_code_point(std::string_view s, std::size_t& at) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (at + length > s.size()) length = 1;
    char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1f) : length == 3 ? (c & 0x0f) : (c & 0x07);
    for (int i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3f);
    at += length;
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

std::string save_page_name(std::string_view raw) {
    // The last path component; "." and empty components do not count.
    std::vector<std::string_view> parts;
    std::string_view rest = raw;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string_view last = parts.empty() ? std::string_view() : parts.back();
    if (last.empty() || last == "..") return "page.html";

    std::string name;
    for (std::size_t at = 0; at < last.size();) {
        std::size_t start = at;
        char32_t cp = next_code_point(last, at);
        bool replaced = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '\\' || cp == ':' || cp == '*' ||
                        cp == '?' || cp == '"' || cp == '<' || cp == '>' || cp == '|';
        if (replaced)
            name.push_back('_');
        else
            name.append(last.substr(start, at - start));
    }
    // Unicode white space at both ends.
    std::size_t begin = 0;
    while (begin < name.size()) {
        std::size_t at = begin;
        if (!is_unicode_space(next_code_point(name, at))) break;
        begin = at;
    }
    std::size_t end = begin;
    for (std::size_t at = begin; at < name.size();) {
        char32_t cp = next_code_point(name, at);
        if (!is_unicode_space(cp)) end = at;
    }
    name = name.substr(begin, end - begin);
    if (name.empty()) return "page.html";
    std::string lower = name;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!lower.ends_with(".html") && !lower.ends_with(".htm")) name += ".html";
    return name;
}

std::string with_doctype(std::string html) {
    std::size_t at = html.find_first_not_of(" \t\n\r\f\v");
    std::string head = at == std::string::npos ? std::string() : html.substr(at, 9);
    for (auto& c : head)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (head == "<!doctype") return html;
    return "<!DOCTYPE html>\n" + html;
}

std::string js_literal(std::string_view text) {
    try {
        // U+2028 and U+2029 are line ends in older script grammars; escaping them costs nothing.
        std::string literal = json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
        std::string out;
        out.reserve(literal.size());
        for (std::size_t i = 0; i < literal.size(); ++i) {
            if (literal.compare(i, 3, "\xe2\x80\xa8") == 0) {
                out += "\\u2028";
                i += 2;
            } else if (literal.compare(i, 3, "\xe2\x80\xa9") == 0) {
                out += "\\u2029";
                i += 2;
            } else {
                out.push_back(literal[i]);
            }
        }
        return out;
    } catch (...) {
        return "\"\"";
    }
}

namespace {
constexpr std::string_view hook_script =
    "(function(){var w=window;if(w.__corvaneAiHook)return;"
    "if(!w.__corvaneAiTimers)w.__corvaneAiTimers={i:[],t:[],r:[]};"
    "var oI=w.setInterval,oT=w.setTimeout,oR=w.requestAnimationFrame;"
    "function keep(a,id){try{var l=w.__corvaneAiTimers[a];if(l.length>500)l.shift();l.push(id);}catch(e){}}"
    "function wrap(o,a){var f=function(){var id=o.apply(this,arguments);keep(a,id);return id;};"
    "try{Object.defineProperty(f,'name',{value:o.name});Object.defineProperty(f,'length',{value:o.length});"
    "f.toString=function(){return Function.prototype.toString.call(o);};}catch(e){}return f;}"
    "w.setInterval=wrap(oI,'i');w.setTimeout=wrap(oT,'t');if(oR)w.requestAnimationFrame=wrap(oR,'r');"
    "w.__corvaneAiHook={oI:oI,oT:oT,oR:oR};})();";
constexpr std::string_view unhook_script =
    "(function(){var w=window,h=w.__corvaneAiHook;if(!h)return;"
    "try{w.setInterval=h.oI;w.setTimeout=h.oT;if(h.oR)w.requestAnimationFrame=h.oR;}catch(e){}"
    "try{delete w.__corvaneAiHook;}catch(e){w.__corvaneAiHook=null;}})();";
}  // namespace

const std::string_view stop_ai_timers_script =
    "(function(){var w=window,r=w.__corvaneAiTimers;if(!r)return 0;var n=0;"
    "(r.i||[]).forEach(function(id){try{w.clearInterval(id);n++;}catch(e){}});"
    "(r.t||[]).forEach(function(id){try{w.clearTimeout(id);n++;}catch(e){}});"
    "if(w.cancelAnimationFrame)(r.r||[]).forEach(function(id){try{w.cancelAnimationFrame(id);n++;}catch(e){}});"
    "w.__corvaneAiTimers={i:[],t:[],r:[]};return n;})()";

const std::string_view enter_submit_script =
    "(function(){var e=document.activeElement;if(!e)return;var k=new KeyboardEvent('keydown',{key:'Enter',"
    "code:'Enter',keyCode:13,which:13,bubbles:true,cancelable:true});if(!e.dispatchEvent(k))return;var f=e.form;"
    "if(!f)return;try{if(f.requestSubmit)f.requestSubmit();else f.submit();}catch(x){}})()";

std::string agent_script(std::string_view js) {
    return fmt::format("{}\ntry {{ {}\n }} finally {{ {} }}", hook_script, js, unhook_script);
}

std::string click_text_script(std::string_view text) {
    return fmt::format(
        "(function(t){{try{{t=String(t==null?'':t).trim().toLowerCase();if(!t)return '';"
        "var els=document.querySelectorAll('a,button,input,textarea,select,[role=button],[role=link],[role=tab],"
        "[role=menuitem],[onclick],label,li,td,th,summary,span,div');var best=null,bl=1e9;"
        "for(var i=0;i<els.length;i++){{var el=els[i];"
        "var l=String(el.innerText||el.value||el.getAttribute('aria-label')||el.getAttribute('placeholder')||'')"
        ".trim().toLowerCase();if(!l||l.indexOf(t)<0)continue;var r=el.getBoundingClientRect();"
        "if(r.width<=0||r.height<=0)continue;if(l.length<bl){{bl=l.length;best=el;}}}}"
        "if(!best)return '';try{{best.scrollIntoView({{block:'center',inline:'center'}});}}catch(e){{}}"
        "var b=best.getBoundingClientRect();return (b.left+b.width/2)+','+(b.top+b.height/2);"
        "}}catch(e){{return 'ERR:'+((e&&e.message)||e);}}}})({})",
        js_literal(text));
}

std::string extract_script(std::string_view selector) {
    return "JSON.stringify(Array.from(document.querySelectorAll(" + js_literal(selector) +
           ")).slice(0,200).map(function(el){var o={tag:el.tagName.toLowerCase(),"
           "text:(el.innerText||el.textContent||'').trim().slice(0,300)};"
           "var h=el.getAttribute('href');if(h)o.href=h;var s=el.getAttribute('src');if(s)o.src=s;"
           "if(el.id)o.id=el.id;if(el.value!==undefined&&el.value!==null&&el.value!=='')"
           "o.value=String(el.value).slice(0,300);return o;}))";
}

std::string selector_probe(std::string_view selector) {
    return "(document.querySelector(" + js_literal(selector) + ")?'1':'0')";
}

std::string text_probe(std::string_view text) {
    return "((document.body&&document.body.innerText||'').includes(" + js_literal(text) + ")?'1':'0')";
}

std::string scroll_script(double dx, double dy) {
    auto whole = [](double v) -> long long {
        if (std::isnan(v)) return 0;
        if (v >= 9.2e18) return std::numeric_limits<long long>::max();
        if (v <= -9.2e18) return std::numeric_limits<long long>::min();
        return static_cast<long long>(std::trunc(v));
    };
    return fmt::format("window.scrollBy({{left:{},top:{},behavior:'instant'}})", whole(dx), whole(dy));
}

}  // namespace corvane::browser
