#include "tests/support/cmd_model.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace cmd_model {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equal_no_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters that separate the words of a command.
bool is_delimiter(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '=' || c == '\x0B' || c == '\x0C' || c == '\xFF';
}

const std::string* variable(const Context& context, const std::string& name) {
    auto it = context.variables.find(name);
    return it == context.variables.end() ? nullptr : &it->second;
}

std::string parameter(const Context& context, int n) {
    return n < static_cast<int>(context.parameters.size()) ? context.parameters[static_cast<size_t>(n)] : "";
}

// %NAME:~n,m% of a defined variable; nothing when the text after the tilde is no such pair.
std::optional<std::string> substring(const std::string& value, std::string_view edit) {
    auto number = [](std::string_view& s, long& out) {
        size_t i = 0;
        if (i < s.size() && s[i] == '-') ++i;
        size_t digits = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == digits) return false;
        out = std::strtol(std::string(s.substr(0, i)).c_str(), nullptr, 10);
        s.remove_prefix(i);
        return true;
    };
    long size = static_cast<long>(value.size());
    long start = 0;
    if (!edit.empty() && !number(edit, start)) return std::nullopt;
    long length = size;
    bool has_length = false;
    if (!edit.empty()) {
        if (edit[0] != ',') return std::nullopt;
        edit.remove_prefix(1);
        if (!number(edit, length) || !edit.empty()) return std::nullopt;
        has_length = true;
    }
    if (start < 0) start = std::max(0L, size + start);
    start = std::min(start, size);
    long end = size;
    if (has_length) end = length < 0 ? std::max(start, size + length) : std::min(size, start + length);
    return value.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// %NAME:a=b% and %NAME:*a=b% of a defined variable; nothing when the text holds no '='.
std::optional<std::string> replace(const std::string& value, std::string_view edit) {
    bool up_to = !edit.empty() && edit[0] == '*';
    if (up_to) edit.remove_prefix(1);
    size_t equals = edit.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    std::string search(edit.substr(0, equals));
    std::string with(edit.substr(equals + 1));
    std::string lowered = value;
    for (char& c : lowered) c = lower(c);
    std::string needle = search;
    for (char& c : needle) c = lower(c);
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t found = lowered.find(needle, at);
        if (found == std::string::npos) break;
        if (up_to) return with + value.substr(found + needle.size());
        out += value.substr(at, found - at) + with;
        at = found + needle.size();
    }
    if (up_to) return value;
    return out + value.substr(at);
}

// Phase 1. In a batch file a variable that is not defined gives nothing and a stray percent sign
// is dropped; typed at the prompt both stay as they are written.
std::optional<std::string> expand(std::string_view s, const Context& context, bool batch) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\n') break;
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (batch && next == '%') {
            out += '%';
            i += 2;
            continue;
        }
        if (batch && next == '*') {
            for (size_t p = 1; p < context.parameters.size(); ++p) out += (p > 1 ? " " : "") + context.parameters[p];
            i += 2;
            continue;
        }
        if (batch && is_digit(next)) {
            out += parameter(context, next - '0');
            i += 2;
            continue;
        }
        if (batch && next == '~') {
            size_t j = i + 2;
            while (j < s.size() && std::string_view("fdpnxsatz").find(lower(s[j])) != std::string_view::npos) ++j;
            // "The following usage of the path operator in batch-parameter substitution is
            // invalid": the batch ends.
            if (j >= s.size() || !is_digit(s[j])) return std::nullopt;
            std::string value = parameter(context, s[j] - '0');
            if (j == i + 2 && value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            out += value;  // the modifiers of a parameter the job never has give nothing either
            i = j + 1;
            continue;
        }
        // A variable: the name runs to the next percent sign or colon.
        size_t j = i + 1;
        while (j < s.size() && s[j] != '%' && s[j] != ':' && s[j] != '\n') ++j;
        if (j + 1 < s.size() && s[j] == ':' && s[j + 1] == '%') ++j;  // "%NAME:%" names NAME:
        std::string name(s.substr(i + 1, j - i - 1));
        if (j < s.size() && s[j] == '%') {
            if (const std::string* value = variable(context, name)) {
                out += *value;
                i = j + 1;
                continue;
            }
            if (batch) {
                i = j + 1;
                continue;
            }
        } else if (j < s.size() && s[j] == ':') {
            const std::string* value = variable(context, name);
            if (value == nullptr && batch) {
                i = j + 1;  // "%NAME:" goes
                continue;
            }
            size_t close = s.find('%', j + 1);
            if (value != nullptr && close != std::string_view::npos) {
                std::string_view edit = s.substr(j + 1, close - j - 1);
                std::optional<std::string> result =
                    !edit.empty() && edit[0] == '~' ? substring(*value, edit.substr(1)) : replace(*value, edit);
                if (result) {
                    out += *result;
                    i = close + 1;
                    continue;
                }
            }
        }
        if (!batch) out += '%';
        ++i;
    }
    return out;
}

// The word a command starts with (quotes taken off) and where the text after it starts.
std::string first_word(std::string_view text, size_t& end) {
    size_t i = 0;
    while (i < text.size() && (is_delimiter(text[i]) || text[i] == '@')) ++i;
    std::string word;
    bool quoted = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && is_delimiter(c)) break;
        word += c;
    }
    end = i;
    return word;
}

// The command word, the text after it and the redirections of a parsed command into `run`;
// returns where the command word ends.
size_t take_command(const Command& command, Run& run) {
    run.redirections = command.redirections;
    size_t end = 0;
    run.command = first_word(command.text, end);
    run.rest = command.text.substr(end < command.text.size() ? end + 1 : end);
    return end;
}

}  // namespace

bool NoCase::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

std::optional<std::string> expand_percents(std::string_view line, const Context& context) {
    return expand(line, context, true);
}

Parsed parse_special_characters(std::string_view text) {
    Parsed parsed;
    parsed.commands.emplace_back();
    bool quoted = false;
    size_t i = 0;
    auto current = [&]() -> Command& { return parsed.commands.back(); };
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r') {
            ++i;
            continue;
        }
        if (c == '\n') break;
        if (quoted) {
            current().text += c;
            if (c == '"') quoted = false;
            ++i;
            continue;
        }
        if (c == '"') {
            quoted = true;
            current().text += c;
            ++i;
            continue;
        }
        if (c == '^') {
            if (i + 1 >= text.size() || text[i + 1] == '\n' || text[i + 1] == '\r') {
                parsed.failure = "a caret at the end of the line joins the next line to it";
                return parsed;
            }
            current().text += text[i + 1];
            i += 2;
            continue;
        }
        if (c == '&' || c == '|') {
            i += (i + 1 < text.size() && text[i + 1] == c) ? 2 : 1;
            parsed.commands.emplace_back();
            continue;
        }
        if (c == '<' || c == '>') {
            Redirection redirection;
            std::string& before = current().text;
            if (!before.empty() && is_digit(before.back()) &&
                (before.size() == 1 || is_delimiter(before[before.size() - 2]))) {
                redirection.op += before.back();
                before.pop_back();
            }
            redirection.op += c;
            ++i;
            if (c == '>' && i < text.size() && text[i] == '>') {
                redirection.op += '>';
                ++i;
            }
            if (i < text.size() && text[i] == '&') {  // a handle in place of a file
                redirection.op += '&';
                ++i;
            }
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            bool target_quoted = false;
            while (i < text.size()) {
                char t = text[i];
                if (t == '"') {
                    target_quoted = !target_quoted;
                    ++i;
                    continue;
                }
                if (!target_quoted && (is_delimiter(t) || t == '&' || t == '|' || t == '<' || t == '>' ||
                                       t == '\r' || t == '\n')) {
                    break;
                }
                if (!target_quoted && t == '^' && i + 1 < text.size()) ++i;
                redirection.target += text[i];
                ++i;
            }
            if (redirection.target.empty()) {
                parsed.failure = "a redirection names no file";
                return parsed;
            }
            current().redirections.push_back(redirection);
            continue;
        }
        current().text += c;
        ++i;
    }
    return parsed;
}

std::string expand_delayed(std::string_view text, const Context& context) {
    if (!context.delayed_expansion || text.find('!') == std::string_view::npos) return std::string(text);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '^') {
            if (i + 1 < text.size()) out += text[++i];
            continue;
        }
        if (c != '!') {
            out += c;
            continue;
        }
        size_t close = text.find('!', i + 1);
        if (close == std::string_view::npos) continue;  // a lone "!" is dropped
        if (const std::string* value = variable(context, std::string(text.substr(i + 1, close - i - 1)))) out += *value;
        i = close;
    }
    return out;
}

namespace {
bool asks_for_help(std::string_view text) { return text.find("/?") != std::string_view::npos; }
}  // namespace

Run run_batch_line(std::string_view line, const Context& context) {
    Run run;
    std::optional<std::string> expanded = expand_percents(line, context);
    if (!expanded) {
        run.failure = "an invalid %~ ends the batch file";
        return run;
    }
    Parsed parsed = parse_special_characters(*expanded);
    if (!parsed.failure.empty()) {
        run.failure = parsed.failure;
        return run;
    }
    if (parsed.commands.size() != 1) {
        run.failure = "an operator splits the line into " + std::to_string(parsed.commands.size()) + " commands";
        return run;
    }
    Command command = parsed.commands[0];
    command.text = expand_delayed(command.text, context);
    for (Redirection& redirection : command.redirections) redirection.target = expand_delayed(redirection.target, context);
    size_t end = take_command(command, run);
    if (equal_no_case(run.command, "echo")) {
        std::string_view text = run.rest;
        while (!text.empty() && is_delimiter(text.front())) text.remove_prefix(1);
        if (text.substr(0, 2) == "/?") run.failure = "echo shows its help";
        return run;
    }
    if (!equal_no_case(run.command, "call")) return run;

    // The call: every caret doubled, then percents and special characters once more.
    std::string text = command.text.substr(end);
    std::string doubled;
    for (char c : text) {
        doubled += c;
        if (c == '^') doubled += '^';
    }
    std::optional<std::string> again = expand_percents(doubled, context);
    if (!again) {
        run.failure = "an invalid %~ in the call's second pass ends the batch file";
        return run;
    }
    Parsed second = parse_special_characters(*again);
    if (!second.failure.empty()) {
        run.failure = "the call's second pass: " + second.failure;
        return run;
    }
    if (second.commands.size() != 1 || !second.commands[0].redirections.empty()) {
        run.failure = "an operator acts in the call's second pass";
        return run;
    }
    const std::string& call_text = second.commands[0].text;
    if (asks_for_help(call_text)) {
        run.failure = "call shows its help";
        return run;
    }
    size_t called_end = 0;
    run.called = first_word(call_text, called_end);
    size_t start = called_end;
    while (start < call_text.size() && is_delimiter(call_text[start])) ++start;
    run.call_parameters = call_text.substr(start);
    return run;
}

Run run_cmd_c(std::string_view command_line, const Context& context) {
    Run run;
    size_t end = 0;
    std::string program = first_word(command_line, end);
    std::string_view rest = command_line.substr(end);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (!equal_no_case(program, "cmd") || rest.size() < 2 || !equal_no_case(rest.substr(0, 2), "/c")) {
        run.failure = "not a cmd /c command line";
        return run;
    }
    rest.remove_prefix(2);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    // cmd keeps the quotes only for exactly two of them around a program's name with a blank in
    // it and no special character; otherwise it takes off the first and the last.
    std::string text(rest);
    if (!text.empty() && text[0] == '"') {
        size_t quotes = static_cast<size_t>(std::count(text.begin(), text.end(), '"'));
        size_t close = text.find('"', 1);
        std::string inner = close == std::string::npos ? "" : text.substr(1, close - 1);
        bool keep = quotes == 2 && inner.find_first_of("&<>()@^|") == std::string::npos &&
                    inner.find_first_of(" \t") != std::string::npos;
        if (!keep) {
            text.erase(0, 1);
            size_t last = text.rfind('"');
            if (last != std::string::npos) text.erase(last, 1);
        }
    }
    std::optional<std::string> expanded = expand(text, context, false);
    Parsed parsed = parse_special_characters(*expanded);
    if (!parsed.failure.empty() || parsed.commands.size() != 1) {
        run.failure = parsed.failure.empty() ? "an operator splits the command" : parsed.failure;
        return run;
    }
    take_command(parsed.commands[0], run);
    return run;
}

std::vector<std::string> batch_parameters(std::string_view text) {
    std::vector<std::string> parameters;
    std::string word;
    bool quoted = false;
    bool in_word = false;
    for (char c : text) {
        if (!quoted && is_delimiter(c)) {
            if (in_word) parameters.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        if (c == '"') quoted = !quoted;
        word += c;
        in_word = true;
    }
    if (in_word) parameters.push_back(word);
    return parameters;
}

std::vector<std::string> program_arguments(std::string_view command_line) {
    std::vector<std::string> arguments;
    size_t i = 0;
    // The program's own name: quotes switch quoting, nothing else is special.
    bool quoted = false;
    for (; i < command_line.size(); ++i) {
        char c = command_line[i];
        if (c == '"') quoted = !quoted;
        else if (!quoted && (c == ' ' || c == '\t')) break;
    }
    while (i < command_line.size()) {
        while (i < command_line.size() && (command_line[i] == ' ' || command_line[i] == '\t')) ++i;
        if (i >= command_line.size()) break;
        std::string argument;
        quoted = false;
        while (i < command_line.size()) {
            char c = command_line[i];
            if (c == '\\') {
                size_t backslashes = 0;
                while (i < command_line.size() && command_line[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < command_line.size() && command_line[i] == '"') {
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(backslashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t')) break;
            argument += c;
            ++i;
        }
        arguments.push_back(argument);
    }
    return arguments;
}

std::optional<std::string> echo_output(const Run& run) {
    std::string word = run.rest;
    while (!word.empty() && is_delimiter(word.back())) word.pop_back();
    while (!word.empty() && is_delimiter(word.front())) word.erase(0, 1);
    if (equal_no_case(word, "off") || equal_no_case(word, "on")) return std::nullopt;
    return run.rest;
}

}  // namespace cmd_model
