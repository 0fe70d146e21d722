#include "QXVell/clipboard/RemoteClipboardProvider.h"

namespace qxvell {

const ClipContent* RemoteClipboardProvider::content() {
    if (failed_) return nullptr;
    if (!cached_) cached_ = read_ ? read_() : ClipContent::none();
    if (cached_->kind != ClipContent::Kind::none) return &*cached_;
    cached_.reset();
    failed_ = true;
    if (onReadFailure) onReadFailure();
    return nullptr;
}

}  // namespace qxvell
