#include "records/TarvelleSyst.h"

#include <plist/plist++.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarvelle {

namespace {

constexpr Field kSystFields[] = {{"ctrl", FieldKind::U32}, {"tran", FieldKind::U32}, {"data", FieldKind::Blob}};

[[maybe_unused]] const bool kRegistered =
    registerBody<TarvelleSyst, SystTrans>(Act1::kSystem, "TarvelleSystDeserializeException");

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistOwner = std::unique_ptr<void, PlistFree>;

// User and group lists are dictionaries of dictionaries and never hold an
// array; the C++ wrapper of this libplist version loses the elements of
// every array it wraps, so such content is refused before it is wrapped.
bool holdsArray(plist_t root) {
    std::vector<plist_t> pending{root};
    while (!pending.empty()) {
        plist_t node = pending.back();
        pending.pop_back();
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_ARRAY) return true;
        if (type != PLIST_DICT) continue;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            std::free(key);
            if (!value) break;
            pending.push_back(value);
        }
        std::free(it);
    }
    return false;
}

}  // namespace

PlistDictRef TarvelleSyst::userList() const {
    const Data* d = data();
    if (!d || d->empty()) return nullptr;
    // A terminated copy, so the parser never has a reason to look past the bytes received.
    const std::string xml(d->begin(), d->end());
    plist_t parsed = nullptr;
    plist_from_xml(xml.c_str(), static_cast<std::uint32_t>(xml.size()), &parsed);
    PlistOwner root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT || holdsArray(root.get())) return nullptr;
    // The dictionary takes the parsed tree over.
    return std::make_shared<const PList::Dictionary>(root.release());
}

bool TarvelleSyst::setUserList(const PList::Node* list) {
    setData(std::nullopt);
    if (!list) return true;
    if (list->GetType() != PLIST_DICT) return false;
    const std::string xml = static_cast<const PList::Structure*>(list)->ToXml();
    if (xml.empty()) return false;
    setData(Data(xml.begin(), xml.end()));
    return true;
}

std::shared_ptr<SystTrans> TarvelleSyst::listReply(const TransRef& request, const PList::Node* list) {
    if (!request || !request->mesg()) return nullptr;
    auto mesg = std::make_shared<TarvelleMesg>(request->mesg()->values());
    auto received = std::dynamic_pointer_cast<TarvelleSyst>(request->body());
    auto body = received ? std::make_shared<TarvelleSyst>(received->values()) : std::make_shared<TarvelleSyst>();
    if (!body->setUserList(list)) {
        mesg->setAct3(Act3::kListFailed);
        return std::make_shared<SystTrans>(std::move(mesg), nullptr);
    }
    mesg->setAct3(Act3::kSuccess);
    return std::make_shared<SystTrans>(std::move(mesg), std::move(body));
}

void TarvelleSyst::encode(Data& out) {
    hton32(out, kTag);
    encodeFields(out, kSystFields);
}

void TarvelleSyst::decode(Cursor& in) { decodeFields(in, kSystFields); }

}  // namespace tarvelle
