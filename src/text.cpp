// What the bytes of a text say, as pure functions of them: which byte-order
// mark they start with, the same text decoded from UTF-16 into UTF-8, and
// how many line ends they hold.

#include "kiv.h"

static constexpr byte_order_mark byte_order_marks[] = {
    {utf8_mark, utf8},
    {"\xFF\xFE", utf16_little},
    {"\xFE\xFF", utf16_big},
};

static_assert([] {
	std::size_t most = 0;
	for (const byte_order_mark &mark : byte_order_marks)
		most = mark.bytes.size() > most ? mark.bytes.size() : most;
	return most == longest_mark;
}());

const byte_order_mark *mark_at_start(const char *p, std::size_t n,
				     bool &unfinished)
{
	unfinished = false;
	for (const byte_order_mark &mark : byte_order_marks) {
		const std::size_t have =
		    n < mark.bytes.size() ? n : mark.bytes.size();
		std::size_t same = 0;
		while (same < have && p[same] == mark.bytes[same])
			++same;
		if (same < have)
			continue;
		if (have == mark.bytes.size())
			return &mark;
		unfinished = true;
	}
	return nullptr;
}

static char *put_utf8(char *p, unsigned code)
{
	if (code < 0x80) {
		*p++ = static_cast<char>(code);
	} else if (code < 0x800) {
		*p++ = static_cast<char>(0xC0 | code >> 6);
		*p++ = static_cast<char>(0x80 | (code & 0x3F));
	} else if (code < 0x10000) {
		*p++ = static_cast<char>(0xE0 | code >> 12);
		*p++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
		*p++ = static_cast<char>(0x80 | (code & 0x3F));
	} else {
		*p++ = static_cast<char>(0xF0 | code >> 18);
		*p++ = static_cast<char>(0x80 | (code >> 12 & 0x3F));
		*p++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
		*p++ = static_cast<char>(0x80 | (code & 0x3F));
	}
	return p;
}

static std::size_t utf8_len(unsigned code)
{
	return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

static const unsigned replacement = 0xFFFD;

decoded decode_utf16(const char *in, std::size_t n, text_encoding encoding,
		     bool at_end, char *out, std::size_t room)
{
	const auto unit = [&](std::size_t i) {
		const auto first = static_cast<unsigned char>(in[i]);
		const auto second = static_cast<unsigned char>(in[i + 1]);
		return encoding == utf16_little ? first | second << 8
						: first << 8 | second;
	};
	decoded d = {0, 0, false};
	while (d.used + 2 <= n) {
		unsigned code = unit(d.used);
		std::size_t size = 2;
		if (code >= 0xD800 && code < 0xDC00) {
			if (d.used + 4 > n && !at_end)
				break; // its pair is still to come
			const unsigned low =
			    d.used + 4 <= n ? unit(d.used + 2) : 0;
			if (low >= 0xDC00 && low < 0xE000) {
				code = 0x10000 + ((code - 0xD800) << 10) +
				       (low - 0xDC00);
				size = 4;
			} else {
				code = replacement;
			}
		} else if (code >= 0xDC00 && code < 0xE000) {
			code = replacement;
		}
		if ((d.full = utf8_len(code) > room - d.written))
			break;
		d.written = static_cast<std::size_t>(
		    put_utf8(out + d.written, code) - out);
		d.used += size;
	}
	if (at_end && n - d.used == 1 && !d.full &&
	    room - d.written >= utf8_len(replacement)) {
		d.written = static_cast<std::size_t>(
		    put_utf8(out + d.written, replacement) - out);
		d.used = n;
	}
	return d;
}

// The LFs are counted in a loop that the compiler does many bytes a step,
// and the CRs only where there are any.
std::uint64_t line_ends(const char *p, std::size_t n)
{
	std::uint64_t ends = 0, crs = 0;
	for (std::size_t i = 0; i < n;) {
		// A byte-wide count, 255 bytes at most, packs best into a step.
		const std::size_t end = n - i < 255 ? n : i + 255;
		std::uint8_t lfs_in_run = 0, crs_in_run = 0;
		for (; i < end; ++i) {
			lfs_in_run += p[i] == '\n';
			crs_in_run += p[i] == '\r';
		}
		ends += lfs_in_run;
		crs += crs_in_run;
	}
	if (crs > 0)
		for (std::size_t i = 0; i < n; ++i)
			ends += p[i] == '\r' && p[i + 1] != '\n';
	return ends;
}
