/*
 * Asks RunDir for the folder and takes an empty answer as a refusal, whose reason it shapes into a
 * sentence for the operator.
 */
#include "qdui/run_folder.h"

#include "qdlib/platform/paths.h"
#include "qdui/prompt.h"

#include <QString>

#include <cctype>
#include <cstdio>
#include <string>

namespace qd::ui {

bool CheckRunFolder(const char* program, bool unattended) {
    std::string why;
    if (!platform::RunDir(&why).empty()) return true;
    // toupper is undefined for negative values, which a plain char can hold.
    if (!why.empty()) why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    why += ". Without it no drive is found.";
    if (unattended)
        std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    else
        GetPrompt().Error(nullptr, QString::fromStdString(why));
    return false;
}

} // namespace qd::ui
