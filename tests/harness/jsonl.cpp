// jsonl.cpp: see jsonl.h.
#include "jsonl.h"

#include <gtest/gtest.h>

namespace t {

namespace {

struct reader {
	const std::string &s;
	std::size_t i = 0;
	std::string why;

	bool fail(const std::string &w)
	{
		if (why.empty())
			why = w + " at " + std::to_string(i);
		return false;
	}
	int peek() const { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; }
	void space()
	{
		while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')
			i++;
	}
	bool eat(char c)
	{
		space();
		if (peek() != static_cast<unsigned char>(c))
			return fail(std::string("expected '") + c + "'");
		i++;
		return true;
	}

	// Four hex digits of a \u escape.
	bool hex4(unsigned &v)
	{
		v = 0;
		for (int k = 0; k < 4; k++) {
			int c = peek();
			int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
			if (d < 0)
				return fail("bad \\u escape");
			v = v * 16 + static_cast<unsigned>(d);
			i++;
		}
		return true;
	}

	static void put_utf8(std::string &out, unsigned cp)
	{
		if (cp < 0x80) {
			out += static_cast<char>(cp);
		} else if (cp < 0x800) {
			out += static_cast<char>(0xC0 | cp >> 6);
			out += static_cast<char>(0x80 | (cp & 0x3F));
		} else if (cp < 0x10000) {
			out += static_cast<char>(0xE0 | cp >> 12);
			out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
			out += static_cast<char>(0x80 | (cp & 0x3F));
		} else {
			out += static_cast<char>(0xF0 | cp >> 18);
			out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
			out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
			out += static_cast<char>(0x80 | (cp & 0x3F));
		}
	}

	// One character written as it is: well-formed UTF-8 (RFC 3629).
	bool utf8(std::string &out)
	{
		unsigned c = static_cast<unsigned>(peek());
		std::size_t k;
		unsigned cp, least;
		if (c < 0x80)
			k = 1, cp = c, least = 0;
		else if ((c & 0xE0) == 0xC0)
			k = 2, cp = c & 0x1F, least = 0x80;
		else if ((c & 0xF0) == 0xE0)
			k = 3, cp = c & 0x0F, least = 0x800;
		else if ((c & 0xF8) == 0xF0)
			k = 4, cp = c & 0x07, least = 0x10000;
		else
			return fail("not UTF-8");
		if (i + k > s.size())
			return fail("UTF-8 cut short");
		for (std::size_t j = 1; j < k; j++) {
			unsigned b = static_cast<unsigned char>(s[i + j]);
			if ((b & 0xC0) != 0x80)
				return fail("not UTF-8");
			cp = cp << 6 | (b & 0x3F);
		}
		if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
			return fail("not UTF-8");
		out.append(s, i, k);
		i += k;
		return true;
	}

	bool string(std::string &out)
	{
		if (!eat('"'))
			return false;
		for (;;) {
			int c = peek();
			if (c < 0)
				return fail("string not closed");
			if (c == '"') {
				i++;
				return true;
			}
			if (c < 0x20)
				return fail("control byte in a string");
			if (c != '\\') {
				if (!utf8(out))
					return false;
				continue;
			}
			i++;
			c = peek();
			i++;
			switch (c) {
			case '"': out += '"'; break;
			case '\\': out += '\\'; break;
			case '/': out += '/'; break;
			case 'b': out += '\b'; break;
			case 'f': out += '\f'; break;
			case 'n': out += '\n'; break;
			case 'r': out += '\r'; break;
			case 't': out += '\t'; break;
			case 'u': {
				unsigned v;
				if (!hex4(v))
					return false;
				if (v >= 0xDC00 && v <= 0xDFFF)
					return fail("lone low surrogate");
				if (v >= 0xD800 && v <= 0xDBFF) {
					unsigned lo;
					if (peek() != '\\' || (i++, peek() != 'u'))
						return fail("lone high surrogate");
					i++;
					if (!hex4(lo))
						return false;
					if (lo < 0xDC00 || lo > 0xDFFF)
						return fail("lone high surrogate");
					v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
				}
				put_utf8(out, v);
				break;
			}
			default:
				return fail("bad escape");
			}
		}
	}

	bool number(jvalue &v)
	{
		std::size_t from = i;
		bool neg = peek() == '-';
		if (neg)
			i++;
		if (peek() == '0') {
			i++;
		} else if (peek() >= '1' && peek() <= '9') {
			while (peek() >= '0' && peek() <= '9')
				i++;
		} else {
			return fail("bad number");
		}
		bool frac = false;
		if (peek() == '.') {
			i++;
			frac = true;
			if (!(peek() >= '0' && peek() <= '9'))
				return fail("bad number");
			while (peek() >= '0' && peek() <= '9')
				i++;
		}
		if (peek() == 'e' || peek() == 'E') {
			i++;
			frac = true;
			if (peek() == '+' || peek() == '-')
				i++;
			if (!(peek() >= '0' && peek() <= '9'))
				return fail("bad number");
			while (peek() >= '0' && peek() <= '9')
				i++;
		}
		v.is = jvalue::number;
		v.s = s.substr(from, i - from);
		v.whole = !neg && !frac && v.s.size() <= 19;
		if (v.whole)
			v.n = std::stoull(v.s);
		return true;
	}

	bool word(const char *w)
	{
		std::size_t n = std::char_traits<char>::length(w);
		if (s.compare(i, n, w) != 0)
			return fail("bad value");
		i += n;
		return true;
	}

	// A value of a flat object: no arrays or objects within.
	bool value(jvalue &v)
	{
		space();
		int c = peek();
		if (c == '"') {
			v.is = jvalue::string;
			return string(v.s);
		}
		if (c == 't' || c == 'f') {
			v.is = jvalue::boolean;
			v.b = c == 't';
			return word(v.b ? "true" : "false");
		}
		if (c == 'n') {
			v.is = jvalue::null;
			return word("null");
		}
		return number(v);
	}

	bool object(jobject &o)
	{
		if (!eat('{'))
			return false;
		space();
		if (peek() == '}') {
			i++;
		} else {
			for (;;) {
				std::string key;
				space();
				if (!string(key) || !eat(':'))
					return false;
				jvalue v;
				if (!value(v))
					return false;
				if (!o.emplace(key, v).second)
					return fail("key \"" + key + "\" twice");
				space();
				if (peek() == ',') {
					i++;
					continue;
				}
				if (!eat('}'))
					return false;
				break;
			}
		}
		space();
		if (i != s.size())
			return fail("more after the object");
		return true;
	}
};

const jvalue *field(const jobject &o, const char *key, jvalue::kind is)
{
	auto f = o.find(key);
	if (f == o.end()) {
		ADD_FAILURE() << "no \"" << key << "\"";
		return nullptr;
	}
	if (f->second.is != is) {
		ADD_FAILURE() << "\"" << key << "\" is of another kind";
		return nullptr;
	}
	return &f->second;
}

}  // namespace

bool parse_json(const std::string &line, jobject &o, std::string &why)
{
	reader r{line, 0, ""};
	o.clear();
	bool ok = r.object(o);
	why = r.why;
	return ok;
}

std::vector<jobject> json_lines(const std::string &text)
{
	std::vector<jobject> v;
	std::size_t at = 0;
	while (at < text.size()) {
		std::size_t nl = text.find('\n', at);
		if (nl == std::string::npos) {
			ADD_FAILURE() << "the last line has no newline: " << text.substr(at);
			break;
		}
		std::string line = text.substr(at, nl - at);
		at = nl + 1;
		jobject o;
		std::string why;
		if (!parse_json(line, o, why))
			ADD_FAILURE() << "not JSON (" << why << "): " << line;
		v.push_back(o);
	}
	return v;
}

std::string str(const jobject &o, const char *key)
{
	const jvalue *v = field(o, key, jvalue::string);
	return v ? v->s : "";
}

std::uint64_t num(const jobject &o, const char *key)
{
	const jvalue *v = field(o, key, jvalue::number);
	if (v && !v->whole)
		ADD_FAILURE() << "\"" << key << "\" is " << v->s << ", not a count";
	return v ? v->n : 0;
}

bool flag(const jobject &o, const char *key)
{
	const jvalue *v = field(o, key, jvalue::boolean);
	return v && v->b;
}

std::vector<jobject> events(const std::vector<jobject> &lines, const char *event)
{
	std::vector<jobject> v;
	for (const jobject &o : lines) {
		auto e = o.find("event");
		if (e != o.end() && e->second.is == jvalue::string && e->second.s == event)
			v.push_back(o);
	}
	return v;
}

}  // namespace t
