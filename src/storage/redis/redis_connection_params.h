// The Redis connection string: comma-separated key:value pairs, for example
//   host:127.0.0.1,port:6379,db:0
//   host:localhost,port:6380,db:2,ssl:true,ca_cert:/etc/vorlix/ca.pem,cert:c.pem,key:c.key
//
// A key ends at the first ":" of its pair and its value runs to the next ","; values may contain
// ":" but never ",". Nothing is trimmed, keys are case-sensitive, and a key given twice keeps its
// last value. Keys read by the Redis keystore and the Redis index lister:
//
//   host        required  host name or address; also the name the TLS certificate must carry
//   port        required  TCP port (the leading decimal number of the value)
//   db          required  database number (decimal; nothing may follow it)
//   ssl         optional  "true" or "1" turns TLS on, "false" or "0" leaves it off (the default)
//   ssl_verify  optional  "false" or "0" turns off the check of the server's certificate and
//                         host name (logged as a WARNING); "true" or "1" (the default) keeps it
//   ca_cert     optional  TLS: file of trusted CA certificates
//   ca_path     optional  TLS: directory of trusted CA certificates
//   cert, key   optional  TLS: client certificate file and its private key file
//   user        optional  ACL user name for AUTH (requires password)
//   password    optional  password for AUTH; never logged and never part of an error text
//
// Without ca_cert and ca_path the system's default trust store is used. Any other key, and any
// other spelling of ssl and ssl_verify ("TRUE", "yes"), is refused: a misspelt setting must never
// be taken silently, least of all one that leaves TLS or its verification off.
#pragma once

#include <string>
#include <unordered_map>

namespace vorlix_encrypted_index::internal::backing_store {

using ConnectionParams = std::unordered_map<std::string, std::string>;

// Splits the connection string: alternately a key up to the next ":" and a value up to the next
// "," (or the end), without the delimiters. Parsing stops when a key or a value cannot be read
// because the text is exhausted, so a final piece without ":" is dropped and a middle piece
// without ":" runs on into the next key (comma included). An empty value is kept. Never throws
// except std::bad_alloc.
ConnectionParams ParseConnectionString(const std::string& text);

// Checks the parameters and returns the database number. Throws std::invalid_argument (nothing is
// logged), in this order:
//   "Unknown Redis key: '<key>' (the keys are host, port, db, ssl, ssl_verify, ca_cert, ca_path,
//   cert, key, user and password)" for an unknown key (the first in byte order, so one text
//   always gives one message; its value is never shown, it may be a secret, nor a key that is not
//   a short word of letters, digits, '_', '-' and blanks: "(not shown: not a word)" instead);
//   "Invalid Redis <ssl or ssl_verify> value: '<value>' (use true, 1, false or 0)";
//   "Missing Redis key: 'host'", "Missing Redis key: 'port'", "Missing Redis key: 'db'";
//   "Invalid Redis DB value (not a number): <db>", "Invalid Redis DB value (out of range): <db>",
//   "Invalid Redis DB value: <db>" (characters after the number);
//   "Missing Redis key: 'password'" when user is given without password.
// The port is not checked here.
int ValidateConnectionParams(const ConnectionParams& params);

// The TCP port: the leading decimal number of the "port" value. Throws std::invalid_argument
// "Invalid Redis port value (not a number): <port>" or "Invalid Redis port value (out of range):
// <port>" (not from 1 to 65535) and "Missing Redis key: 'port'".
int RedisPort(const ConnectionParams& params);

// Names the data the parameters reach, for the RAM caches: the host in lower case, the port and
// database numbers and a keyed fingerprint of the user and password (the user "default" when only
// a password is given), so spellings that differ in key order, host case, leading zeros or TLS
// settings give one identity. The table name is not part of it: item data is keyed by index
// alone. Holds no secret. Throws ValidateConnectionParams's and RedisPort's errors.
std::string RedisBackEndIdentity(const ConnectionParams& params);

// True when the parameters hold ssl with the value "true" or "1" (other values are refused by
// ValidateConnectionParams).
bool TlsRequested(const ConnectionParams& params);

// False only when the parameters hold ssl_verify with the value "false" or "0".
bool TlsVerificationRequested(const ConnectionParams& params);

}  // namespace vorlix_encrypted_index::internal::backing_store
