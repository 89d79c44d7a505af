// How alike two texts are: the Ratcliff/Obershelp gestalt ratio of the lower-cased texts,
// 2 × M / (length of A + length of B) in characters, where M is the total length of the
// matching blocks found by taking the longest common run and recursing on both sides of it.
#pragma once

#include <string_view>

namespace elvora::similarity {

// 1.0 for two empty texts. When B has 200 or more characters, a character that occurs in B
// more than (length of B / 100) + 1 times cannot start a run (which keeps long texts fast),
// though a run once found is extended over equal neighbours.
double ratio(std::string_view a, std::string_view b);

}  // namespace elvora::similarity
