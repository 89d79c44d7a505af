// POSIX access-control lists: an entry for a named user other than the current one, or for a
// named group, whose permissions after the mask include write, lets that account plant
// entries in the folder.
#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>

#include <string>
#include <vector>

#include "platform/folder_acl.hpp"

namespace elvora::platform {

namespace {

std::string permission_text(acl_permset_t perms) {
    std::string text;
    text += acl_get_perm(perms, ACL_READ) == 1 ? 'r' : '-';
    text += acl_get_perm(perms, ACL_WRITE) == 1 ? 'w' : '-';
    text += acl_get_perm(perms, ACL_EXECUTE) == 1 ? 'x' : '-';
    return text;
}

std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    return found != nullptr ? found->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    return found != nullptr ? found->gr_name : std::to_string(gid);
}

// Frees an ACL object of libacl on every way out.
struct AclHandle {
    acl_t acl;
    ~AclHandle() {
        if (acl != nullptr)
            acl_free(acl);
    }
};

}  // namespace

std::optional<std::string> folder_acl_grant_to_others(const std::filesystem::path& path,
                                                      const std::string& current_user,
                                                      const CommandOutput& /*run_command*/) {
    AclHandle handle{acl_get_file(path.c_str(), ACL_TYPE_ACCESS)};
    if (handle.acl == nullptr)
        return std::nullopt;

    // The mask limits every named entry; without one the entries stand as written.
    bool mask_allows_write = true;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(handle.acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t perms;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK &&
            acl_get_permset(entry, &perms) == 0) {
            mask_allows_write = acl_get_perm(perms, ACL_WRITE) == 1;
        }
    }
    if (!mask_allows_write)
        return std::nullopt;

    for (int which = ACL_FIRST_ENTRY; acl_get_entry(handle.acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t perms;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0)
            continue;
        if (acl_get_perm(perms, ACL_WRITE) != 1)
            continue;
        if (tag == ACL_USER) {
            auto* uid = static_cast<uid_t*>(acl_get_qualifier(entry));
            if (uid == nullptr)
                continue;
            std::string name = user_name(*uid);
            acl_free(uid);
            if (name == current_user)
                continue;
            return "user:" + name + ":" + permission_text(perms);
        }
        if (tag == ACL_GROUP) {
            auto* gid = static_cast<gid_t*>(acl_get_qualifier(entry));
            if (gid == nullptr)
                continue;
            std::string name = group_name(*gid);
            acl_free(gid);
            return "group:" + name + ":" + permission_text(perms);
        }
    }
    return std::nullopt;
}

}  // namespace elvora::platform
