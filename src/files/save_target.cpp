// The save's target, resolved once for every step of the save.

#include "save_target.h"

#include "target_path.h"

namespace sheetmerge::files {

SaveTarget SaveTarget::resolve(const std::string& given) {
    SaveTarget target;
    target.given_ = given;
    // The links are followed once, and the canonical name comes from that one reading of them.
    LinkResolution resolved = follow_links(given);
    target.canonical_ = canonical_file(resolved);
    target.file_ = std::move(resolved.file);
    target.link_problem_ = std::move(resolved.problem);
    return target;
}

SaveTarget SaveTarget::resolve(const std::string& given, const std::string& opened_from) {
    SaveTarget target = resolve(given);
    target.opened_from_ = opened_from;
    target.is_opened_file_ =
        given == opened_from || (target.canonical_ && target.canonical_ == canonical_file(opened_from));
    return target;
}

}  // namespace sheetmerge::files
