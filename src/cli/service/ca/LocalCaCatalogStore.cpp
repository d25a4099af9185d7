/*
 * Keeps the list of local CAs as one JSON file in a directory given on each call. Reads go through
 * load, which checks the path, reads a bounded amount and decodes it strictly. Changes are made by
 * loading the whole list, altering it in memory and writing the whole file again through write.
 * Nothing is cached between calls, so the file is the only state. encode and decodeRecord mirror
 * each other and have to be changed together.
 */
#include "cli/service/ca/LocalCaCatalogStore.h"

#include <algorithm>
#include <system_error>

#include "util/AtomicFileWriter.h"
#include "util/Errors.h"
#include "util/JsonPrettyPrinter.h"
#include "util/Record.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

namespace {

using cert::api::contract::scope::PkiScope;
using model::ca::LocalCaCatalog;
using model::ca::LocalCaProvenance;
using model::ca::LocalCaRecord;
using util::Json;
using util::JsonFormatError;

std::filesystem::path catalogPath(const std::filesystem::path& directory) {
    return directory / LocalCaCatalogStore::fileName;
}

// Looks at the entry itself without following it. If it cannot be examined, for example because it
// does not exist, the answer is no.
bool isSymbolicLink(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
}

[[noreturn]] void refuseLink(const std::filesystem::path& path) {
    throw util::StateError("Local CA catalog must not be a symbolic link: " + path.string());
}

// Names match without regard to case, and a record without a name matches none.
bool sameName(const LocalCaRecord& record, std::string_view name) {
    return record.name() && util::equalsIgnoreCase(*record.name(), name);
}

// An absent value is written as an explicit null, which textMember reads back as absent, so a
// record survives the round trip.
Json text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json();
}

Json encode(const LocalCaRecord& record) {
    Json scope = Json::object();
    scope["team"] = record.scope().team();
    scope["environment"] = record.scope().environment();
    Json out = Json::object();
    out["id"] = text(record.id());
    out["name"] = text(record.name());
    out["origin"] = record.origin();
    out["scope"] = std::move(scope);
    out["algorithm"] = text(record.algorithm());
    out["certificatePath"] = text(record.certificatePath());
    out["privateKeyPath"] = text(record.privateKeyPath());
    out["subjectDn"] = text(record.subjectDn());
    out["fingerprintSha256"] = text(record.fingerprintSha256());
    out["createdAtUtc"] = text(record.createdAtUtc());
    out["passphraseVerifier"] = text(record.passphraseVerifier());
    // Stored by name and looked up by name in decodeProvenance, so renaming an enumerator would
    // cut off catalogs that are already on disk.
    out["provenance"] = util::enumName(record.provenance());
    return out;
}

// A member of an object: absent when missing or null; text otherwise.
std::optional<std::string> textMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    // A number or a boolean is refused and not converted, so a wrong type in a hand-edited file is
    // reported with the property's name.
    if (!found->is_string()) {
        throw JsonFormatError(std::string("Catalog property \"") + key + "\" must be text.");
    }
    return found->get<std::string>();
}

std::optional<PkiScope> decodeScope(const Json& record) {
    const auto found = record.find("scope");
    if (found == record.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_object()) {
        throw JsonFormatError("Catalog property \"scope\" must be an object.");
    }
    // A scope object that lacks a member still gets this far; the absent value is handed to
    // PkiScope.
    return PkiScope(textMember(*found, "team"), textMember(*found, "environment"));
}

std::optional<LocalCaProvenance> decodeProvenance(const Json& record) {
    const std::optional<std::string> name = textMember(record, "provenance");
    if (!name) {
        return std::nullopt;
    }
    return util::enumValueOf<LocalCaProvenance>(*name);
}

// Absent members are passed on as absent for LocalCaRecord to deal with. Members not named here
// are ignored, and as the file is rewritten whole, the next change drops them from it.
LocalCaRecord decodeRecord(const Json& record) {
    if (!record.is_object()) {
        throw JsonFormatError("A catalog record must be a JSON object.");
    }
    return LocalCaRecord(textMember(record, "id"), textMember(record, "name"), textMember(record, "origin"),
                         decodeScope(record), textMember(record, "algorithm"),
                         textMember(record, "certificatePath"), textMember(record, "privateKeyPath"),
                         textMember(record, "subjectDn"), textMember(record, "fingerprintSha256"),
                         textMember(record, "createdAtUtc"), textMember(record, "passphraseVerifier"),
                         decodeProvenance(record));
}

}  // namespace

std::string LocalCaCatalogStore::render(const LocalCaCatalog& catalog) {
    Json records = Json::array();
    for (const auto& record : catalog.certificateAuthorities()) {
        records.push_back(encode(record));
    }
    Json document = Json::object();
    document["certificateAuthorities"] = std::move(records);
    return util::prettyJson(document);
}

LocalCaCatalog LocalCaCatalogStore::decode(std::string_view content) {
    // Checked on the raw bytes before parsing, so that bad encoding gets its own message.
    if (!util::isValidUtf8(content)) {
        throw JsonFormatError("The catalog is not valid UTF-8.");
    }
    const Json document = util::parseJson(content);
    // A document that is only `null` holds no catalog; refusing it keeps a
    // damaged file from being taken for an empty one.
    if (!document.is_object()) {
        throw JsonFormatError("The catalog must be a JSON object.");
    }
    // An object without the list, such as {}, is an empty catalog, and so is one whose list is
    // null. Any other type in its place is an error.
    const auto found = document.find("certificateAuthorities");
    if (found == document.end() || found->is_null()) {
        return LocalCaCatalog::empty();
    }
    if (!found->is_array()) {
        throw JsonFormatError("Catalog property \"certificateAuthorities\" must be an array.");
    }
    std::vector<LocalCaRecord> records;
    for (const auto& element : *found) {
        // A null entry of a hand-edited file names no CA; it is dropped.
        if (!element.is_null()) {
            records.push_back(decodeRecord(element));
        }
    }
    return LocalCaCatalog(std::move(records));
}

LocalCaCatalog LocalCaCatalogStore::load(const std::filesystem::path& directory) const {
    const std::filesystem::path path = catalogPath(directory);
    try {
        // Only a file that is not there counts as empty. Other failures have to be raised: if
        // upsert took an unreadable catalog for an empty one, it would write a new file holding a
        // single record over it.
        if (files_.status(path).type() == std::filesystem::file_type::not_found) {
            return LocalCaCatalog::empty();
        }
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to read CA catalog: " + path.string(), std::current_exception());
    }
    // Outside the try blocks, so the refusal reaches the caller with its own text.
    if (isSymbolicLink(path)) {
        refuseLink(path);
    }
    // The order of the handlers decides the message. I/O errors and ArgumentError are reported as
    // unable to read; what is left, such as a failure to decode that is neither, is reported as
    // malformed.
    try {
        return decode(files_.readRegularFile(path, maximumFileSize));
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to read CA catalog: " + path.string(), std::current_exception());
    } catch (const util::ArgumentError&) {
        throw util::CausedStateError("Unable to read CA catalog: " + path.string(), std::current_exception());
    } catch (const std::exception&) {
        throw util::CausedStateError("Local CA catalog is malformed: " + path.string(),
                                     std::current_exception());
    }
}

std::vector<LocalCaRecord> LocalCaCatalogStore::list(const std::filesystem::path& directory) const {
    return load(directory).certificateAuthorities();
}

std::optional<LocalCaRecord> LocalCaCatalogStore::findByName(const std::filesystem::path& directory,
                                                             std::optional<std::string_view> name) const {
    // No name finds nothing, not even a record without a name, and the file is not read at all.
    if (!name) {
        return std::nullopt;
    }
    LocalCaCatalog catalog = load(directory);
    // The first match wins, should a hand-edited file hold both "Root" and "root".
    for (auto& record : catalog.certificateAuthorities()) {
        if (sameName(record, *name)) {
            return std::move(record);
        }
    }
    return std::nullopt;
}

void LocalCaCatalogStore::upsert(const std::filesystem::path& directory, const LocalCaRecord& record) const {
    std::vector<LocalCaRecord> records = load(directory).certificateAuthorities();
    const std::string name = record.name().value_or("");
    // Drops each record the new one replaces. With "Root" and "root" stored, adding "ROOT" leaves
    // just "ROOT". A new record without a name replaces the stored ones that have none.
    std::erase_if(records, [&](const LocalCaRecord& stored) {
        return record.name() ? sameName(stored, name) : !stored.name();
    });
    records.push_back(record);
    // A record without a name (only in a hand-edited file) sorts first.
    std::stable_sort(records.begin(), records.end(), [](const LocalCaRecord& a, const LocalCaRecord& b) {
        // Two records without names compare as equal, since neither comes before the other; the
        // sort needs that consistency.
        if (!a.name() || !b.name()) {
            return !a.name() && b.name();
        }
        // Ordering heeds case although matching does not: "Zeta" comes before "alpha", because Z
        // is 90 and a is 97.
        return util::compareUtf16(*a.name(), *b.name()) < 0;
    });
    write(directory, LocalCaCatalog(std::move(records)));
}

void LocalCaCatalogStore::removeByName(const std::filesystem::path& directory, std::string_view name) const {
    std::vector<LocalCaRecord> records = load(directory).certificateAuthorities();
    // A name that matches nothing is no error; the catalog is still written again, which creates
    // the file if there was none. Records without a name cannot be removed this way.
    std::erase_if(records, [&](const LocalCaRecord& stored) { return sameName(stored, name); });
    write(directory, LocalCaCatalog(std::move(records)));
}

void LocalCaCatalogStore::write(const std::filesystem::path& directory, const LocalCaCatalog& catalog) const {
    const std::filesystem::path path = catalogPath(directory);
    try {
        files_.createDirectories(directory);
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to write CA catalog", std::current_exception());
    }
    // Tested again here, since the path may have become a link after load looked at it.
    if (isSymbolicLink(path)) {
        refuseLink(path);
    }
    // Rendered in full before the file is touched, so a failure while encoding leaves the stored
    // catalog as it was.
    const std::string content = render(catalog);
    try {
        util::AtomicFileWriter(files_).writeWithDefaultPermissions(path, content);
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to write CA catalog", std::current_exception());
    }
}

}  // namespace keldrow::cli::service::ca
