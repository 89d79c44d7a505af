/*
 * Scores two texts by lower-casing them into code points, summing the lengths of their matching
 * blocks and relating that sum to both lengths. The Matcher first indexes where each character of
 * B stands, then matched_characters() works through a stack of range pairs and asks
 * longest_match() for the best run in each. The scratch rows are shared by those calls, and each
 * call has to leave them zeroed for the next.
 */
#include "core/similarity.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

namespace elvora::similarity {

namespace {

// UTF-8 to lower-case code points (invalid bytes stand for themselves).
std::u32string lower_code_points(std::string_view text) {
    // Made once and kept for the life of the process, so lower-casing does not depend on the
    // program's current locale. If it cannot be created, only A to Z are lowered below.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        char32_t cp = lead;
        std::size_t len = 1;
        if (lead >= 0xF0) {
            len = 4;
            cp = lead & 0x07;
        } else if (lead >= 0xE0) {
            len = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xC0) {
            len = 2;
            cp = lead & 0x1F;
        }
        if (len > 1) {
            // A sequence that the end of the text cuts short is not read past the end: its lead
            // byte is taken alone as a code point.
            if (i + len > text.size()) {
                len = 1;
                cp = lead;
            } else {
                for (std::size_t k = 1; k < len; ++k) {
                    // Each following byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
                    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
                }
            }
        }
        if (utf8 != static_cast<locale_t>(0)) {
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        } else if (cp >= 'A' && cp <= 'Z') {
            cp += 32;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

struct Match {
    std::size_t i, j, size;
};

class Matcher {
  public:
    Matcher(const std::u32string& a, const std::u32string& b)
        : a_(a), b_(b), previous_(b.size() + 1, 0), current_(b.size() + 1, 0) {
        // Positions are added in rising order, which longest_match() relies on to stop at the
        // first one beyond its range.
        for (std::size_t j = 0; j < b_.size(); ++j)
            positions_for(b_[j]).push_back(j);
        // Characters that make up more than 1% of a long B do not start runs.
        if (b_.size() >= 200) {
            // For a B of 250 characters the limit is 3, so a character that occurs four times
            // loses its positions.
            const std::size_t limit = b_.size() / 100 + 1;
            for (auto& list : ascii_) {
                if (list.size() > limit)
                    list.clear();
            }
            for (auto& [cp, list] : other_) {
                if (list.size() > limit)
                    list.clear();
            }
        }
    }

    std::size_t matched_characters() {
        std::size_t total = 0;
        // Ranges still to be searched, as {alo, ahi, blo, bhi} with the upper ends excluded. Only
        // the sum of the sizes matters, so the order in which they are taken does not, and an
        // explicit stack keeps long texts from nesting calls deeply.
        std::vector<std::array<std::size_t, 4>> queue = {{0, a_.size(), 0, b_.size()}};
        while (!queue.empty()) {
            auto [alo, ahi, blo, bhi] = queue.back();
            queue.pop_back();
            Match m = longest_match(alo, ahi, blo, bhi);
            if (m.size == 0)
                continue;
            total += m.size;
            // A side is worth searching only if both texts have characters left there.
            if (alo < m.i && blo < m.j)
                queue.push_back({alo, m.i, blo, m.j});
            if (m.i + m.size < ahi && m.j + m.size < bhi) {
                queue.push_back({m.i + m.size, ahi, m.j + m.size, bhi});
            }
        }
        return total;
    }

  private:
    // The longest run a[i..i+k) == b[j..j+k) within the bounds; on ties the one that starts
    // earliest in A, then earliest in B.
    Match longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        Match best{alo, blo, 0};
        // previous[j + 1]: length of the run ending at b[j] in the row of A before; entries
        // are set back to 0 through the touched lists, so both rows stay zero between calls.
        std::vector<std::size_t>& previous = previous_;
        std::vector<std::size_t>& current = current_;
        touched_previous_.clear();
        touched_current_.clear();
        for (std::size_t i = alo; i < ahi; ++i) {
            for (std::size_t j : positions_of(a_[i])) {
                if (j < blo)
                    continue;
                if (j >= bhi)
                    break;
                // Slots are shifted by one, so previous[j] is the run ending at b[j - 1] and slot
                // 0 stays zero for runs that start at b[0]. With A "ab" and B "xab", 'a' sets slot
                // 2 to 1, then 'b' at j = 2 reads it and gets k = 2, which makes best {0, 1, 2}.
                std::size_t k = previous[j] + 1;
                current[j + 1] = k;
                touched_current_.push_back(j + 1);
                // Strictly greater, so a later run of equal length does not displace the earlier
                // one.
                if (k > best.size)
                    best = {i + 1 - k, j + 1 - k, k};
            }
            // The old row is cleared before the swap because it becomes the next row to be
            // written; a leftover length would join runs that are not adjacent.
            for (std::size_t t : touched_previous_)
                previous[t] = 0;
            touched_previous_.clear();
            std::swap(previous, current);
            std::swap(touched_previous_, touched_current_);
        }
        for (std::size_t t : touched_previous_)
            previous[t] = 0;
        // Extend over equal neighbours, which popular characters may be.
        while (best.i > alo && best.j > blo && a_[best.i - 1] == b_[best.j - 1]) {
            --best.i;
            --best.j;
            ++best.size;
        }
        while (best.i + best.size < ahi && best.j + best.size < bhi &&
               a_[best.i + best.size] == b_[best.j + best.size]) {
            ++best.size;
        }
        return best;
    }

    std::vector<std::size_t>& positions_for(char32_t cp) {
        return cp < ascii_.size() ? ascii_[cp] : other_[cp];
    }

    // Unlike positions_for(), a lookup adds no entry for a character that B lacks; it yields a
    // shared empty list.
    const std::vector<std::size_t>& positions_of(char32_t cp) const {
        static const std::vector<std::size_t> none;
        if (cp < ascii_.size())
            return ascii_[cp];
        auto found = other_.find(cp);
        return found == other_.end() ? none : found->second;
    }

    // Held by reference: both strings must outlive the Matcher and stay unchanged while it is in
    // use.
    const std::u32string& a_;
    const std::u32string& b_;
    // Where each character of B stands, ASCII by direct index.
    std::array<std::vector<std::size_t>, 128> ascii_;
    std::unordered_map<char32_t, std::vector<std::size_t>> other_;
    std::vector<std::size_t> previous_, current_;
    std::vector<std::size_t> touched_previous_, touched_current_;
};

}  // namespace

double ratio(std::string_view a, std::string_view b) {
    std::u32string la = lower_code_points(a);
    std::u32string lb = lower_code_points(b);
    if (la.empty() && lb.empty())
        return 1.0;
    Matcher matcher(la, lb);
    // "abcd" and "bcde" share "bcd", so the result is 2 × 3 / 8 = 0.75. If just one text is empty
    // nothing matches and the result is 0.
    return 2.0 * static_cast<double>(matcher.matched_characters()) /
           static_cast<double>(la.size() + lb.size());
}

}  // namespace elvora::similarity
