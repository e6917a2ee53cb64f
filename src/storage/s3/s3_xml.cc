/*
 * Reads and writes the S3 XML bodies with pugixml. Each parser loads the raw response bytes as
 * UTF-8 through Load, looks for the expected root element and copies the text of its children into
 * plain structs. BuildDeleteObjectsBody serializes a Delete request without indentation. A missing
 * child reads as an empty string, because as_string on an absent node gives "". Only an unreadable
 * body or a wrong root makes the optional-returning parsers give std::nullopt; ParseS3Error
 * returns empty fields instead.
 */
#include "storage/s3/s3_xml.h"

#include <pugixml.hpp>

#include <sstream>

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

bool Load(pugi::xml_document& doc, const std::vector<unsigned char>& body) {
  // An empty body is refused before parsing, so it counts as unreadable just like malformed XML,
  // not as a document that merely lacks the root.
  if (body.empty()) return false;
  return static_cast<bool>(doc.load_buffer(body.data(), body.size(), pugi::parse_default,
                                           pugi::encoding_utf8));
}

}  // namespace

S3ErrorDocument ParseS3Error(const std::vector<unsigned char>& body) {
  S3ErrorDocument error;
  pugi::xml_document doc;
  if (!Load(doc, body)) return error;
  pugi::xml_node root = doc.child("Error");
  if (!root) return error;
  error.code = root.child("Code").text().as_string();
  error.message = root.child("Message").text().as_string();
  return error;
}

std::optional<ListObjectsPage> ParseListObjectsV2(const std::vector<unsigned char>& body) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return std::nullopt;
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return std::nullopt;
  ListObjectsPage page;
  for (pugi::xml_node contents : root.children("Contents")) {
    page.keys.emplace_back(contents.child("Key").text().as_string());
  }
  // Only the exact text "true" sets truncated; "True", "1" or an absent element all leave it
  // false.
  page.truncated = std::string(root.child("IsTruncated").text().as_string()) == "true";
  page.next_continuation_token = root.child("NextContinuationToken").text().as_string();
  return page;
}

std::string BuildDeleteObjectsBody(const std::vector<std::string>& keys) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Delete");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  // With quiet mode off, S3 reports every key as either Deleted or Error; ParseDeleteObjectsResult
  // keeps only the Error entries.
  root.append_child("Quiet").text() = "false";
  for (const auto& key : keys) {
    root.append_child("Object").append_child("Key").text() = key.c_str();
  }
  std::ostringstream out;
  // format_raw writes no indentation or newlines, so the body carries exactly the elements built
  // above.
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

std::optional<std::vector<DeleteObjectsFailure>> ParseDeleteObjectsResult(
    const std::vector<unsigned char>& body) {
  pugi::xml_document doc;
  if (!Load(doc, body)) return std::nullopt;
  pugi::xml_node root = doc.child("DeleteResult");
  if (!root) return std::nullopt;
  std::vector<DeleteObjectsFailure> failures;
  // Each Error child becomes one failure. An answer holding only Deleted entries gives an empty
  // list, which differs from std::nullopt for an unreadable body.
  for (pugi::xml_node error : root.children("Error")) {
    failures.push_back({error.child("Key").text().as_string(),
                        error.child("Code").text().as_string(),
                        error.child("Message").text().as_string()});
  }
  return failures;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
