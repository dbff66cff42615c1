/*
 * Decodes TDS response tokens one at a time from the front of a buffer. decode reads the type byte
 * and, for the four tokens without a declared length (COLMETADATA, ROW, NBCROW, RETURNVALUE),
 * first calls measure. measure walks the token field by field and keeps its progress in measure_,
 * so a token arriving in pieces is rescanned only from its last whole column, value or PLP chunk.
 * Once the whole token is present, the measure state is reset and a per-token reader builds the
 * Token. The last well-formed COLMETADATA is kept in columns_ and gives the layout both for
 * measuring and for reading the rows after it.
 */
#include "engine/tds/tokens.h"

namespace engine::tds {

namespace {

// The fields are read from a sub-reader bounded by the declared length. A length too short for
// them fails inside it, and take_state_of carries the failure to the outer reader with this text.
// Bytes past the last field are passed over, because the outer reader has already moved by the
// whole length.
MessageToken read_message(ByteReader& outer, bool is_error) {
  const std::uint16_t length = outer.u16();
  ByteReader reader(outer.bytes(length));
  MessageToken token;
  token.is_error = is_error;
  token.number = reader.i32();
  token.state = reader.u8();
  token.severity = reader.u8();
  token.message = reader.us_varchar();
  token.server = reader.b_varchar();
  token.procedure = reader.b_varchar();
  token.line = reader.i32();
  outer.take_state_of(reader, std::string(is_error ? "ERROR" : "INFO") + " token shorter than its fields");
  return token;
}

// The value layout depends on the type byte: text types carry B_VARCHAR values, collation and
// transaction types carry byte-length raw values, and routing carries a nested length-prefixed
// structure.
EnvChangeToken read_env_change(ByteReader& outer) {
  const std::uint16_t length = outer.u16();
  ByteReader reader(outer.bytes(length));
  EnvChangeToken token;
  token.type = static_cast<EnvChangeType>(reader.u8());
  switch (token.type) {
    case EnvChangeType::Database:
    case EnvChangeType::Language:
    case EnvChangeType::CharacterSet:
    case EnvChangeType::PacketSize:
    case EnvChangeType::UnicodeSortingLocalId:
    case EnvChangeType::UnicodeComparisonFlags:
    case EnvChangeType::RealTimeLogShipping:
    case EnvChangeType::UserInstanceName:
      token.new_value = reader.b_varchar();
      // The old value is read only if bytes remain within the declared length, so a token holding
      // just a new value is accepted.
      if (!reader.at_end()) token.old_value = reader.b_varchar();
      break;
    case EnvChangeType::SqlCollation:
    case EnvChangeType::BeginTransaction:
    case EnvChangeType::CommitTransaction:
    case EnvChangeType::RollbackTransaction:
    case EnvChangeType::EnlistDtcTransaction:
    case EnvChangeType::DefectTransaction:
    case EnvChangeType::TransactionEnded:
    case EnvChangeType::ResetConnectionAck:
      token.new_value = std::string(reader.bytes(reader.u8()));
      if (!reader.at_end()) token.old_value = std::string(reader.bytes(reader.u8()));
      break;
    case EnvChangeType::Routing:
    case EnvChangeType::EnhancedRouting: {
      const std::uint16_t routing_length = reader.u16();
      ByteReader routing(reader.bytes(routing_length));
      // Any protocol byte other than TCP fails the routing reader, and the failure reaches the
      // token through take_state_of.
      if (routing.u8() != ROUTING_PROTOCOL_TCP) routing.fail("routing to a protocol other than TCP");
      token.routing_port = routing.u16();
      token.routing_host = routing.us_varchar();
      reader.take_state_of(routing, "ENVCHANGE token shorter than its fields");
      break;
    }
    default:
      // A type the client does not act on (a newer server's, or one whose value has a
      // 4-byte length) is passed over by the token's own length.
      break;
  }
  outer.take_state_of(reader, "ENVCHANGE token shorter than its fields");
  return token;
}

// The column count of a COLMETADATA token; 0xFFFF (no metadata) counts as none.
std::size_t column_count(ByteReader& reader) {
  const std::uint16_t count = reader.u16();
  if (count == USHORT_NULL_LENGTH) return 0;
  // A count over the limit fails the reader but is still returned. read_columns loops only while
  // the reader is ok, and measure checks the reader right after, so no column is read past the
  // failure.
  if (count > MAX_RESULT_COLUMNS) {
    reader.fail("a result of " + std::to_string(count) + " columns passes the " + std::to_string(MAX_RESULT_COLUMNS) +
                " a result can have");
  }
  return count;
}

ColumnsToken read_columns(ByteReader& reader) {
  ColumnsToken token;
  const std::size_t count = column_count(reader);
  for (std::size_t i = 0; i < count && reader.ok(); ++i) {
    ColumnInfo column;
    (void)reader.u32();  // user type
    column.flags = reader.u16();
    if ((column.flags & COLUMN_ENCRYPTED) != 0) reader.fail("encrypted column without negotiated column encryption");
    column.type = read_type_info(reader);
    // A NULLTYPE column takes no byte in a row: thousands of them would make every row of one
    // byte cost thousands of values. SQL Server never sends one.
    if (column.type.type == DataType::NULLTYPE) reader.fail("a result column of NULLTYPE, which carries no data");
    if (has_table_name(column.type.type)) {
      const std::uint8_t parts = reader.u8();
      // Each part of the table name is skipped. The part count is one byte, so there are at most
      // 255 parts.
      for (std::uint8_t p = 0; p < parts; ++p) (void)reader.us_varchar();
    }
    column.name = reader.b_varchar();
    token.columns.push_back(std::move(column));
  }
  return token;
}

bool null_in_bitmap(std::string_view bitmap, std::size_t column) {
  // Bits run from the low bit of each byte, so column 10 is bit 2 of byte 1. The bitmap must hold
  // at least column / 8 + 1 bytes.
  return ((static_cast<unsigned char>(bitmap[column / 8]) >> (column % 8)) & 1) != 0;
}

RowToken read_row(ByteReader& reader, const std::vector<ColumnInfo>& columns, bool null_bitmap) {
  RowToken row;
  if (columns.empty()) {
    reader.fail("row without column metadata");
    return row;
  }
  // One bit per column, rounded up to whole bytes: 9 columns take 2 bytes. If the bitmap is cut
  // short, the reader fails and the loop below never runs, so the bitmap is indexed only when it
  // is whole.
  const std::string_view bitmap = null_bitmap ? reader.bytes((columns.size() + 7) / 8) : std::string_view();
  row.values.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size() && reader.ok(); ++i) {
    if (null_bitmap && null_in_bitmap(bitmap, i)) {
      row.values.push_back(Value::null());
      continue;
    }
    // read_value is handed row.conversion_error to record a value whose bytes were well-formed but
    // could not be converted; the value is still pushed.
    row.values.push_back(read_value(reader, columns[i].type, row.conversion_error));
  }
  return row;
}

LoginAckToken read_login_ack(ByteReader& outer) {
  const std::uint16_t length = outer.u16();
  ByteReader ack(outer.bytes(length));
  LoginAckToken token;
  token.interface = ack.u8();
  token.tds_version = ack.u32();
  token.program_name = ack.b_varchar();
  token.program_version = ack.u32();
  outer.take_state_of(ack, "LOGINACK token shorter than its fields");
  return token;
}

ReturnValueToken read_return_value(ByteReader& reader) {
  ReturnValueToken token;
  token.ordinal = reader.u16();
  token.name = reader.b_varchar();
  (void)reader.u8();   // status
  (void)reader.u32();  // user type
  const std::uint16_t flags = reader.u16();
  if ((flags & COLUMN_ENCRYPTED) != 0) reader.fail("encrypted return value without negotiated column encryption");
  const TypeInfo info = read_type_info(reader);
  std::optional<ClientError> conversion_error;
  token.value = read_value(reader, info, conversion_error);
  return token;
}

// FEATUREEXTACK has no overall length. It is a list of features, each an id byte, a 4-byte length
// and its data, ended by the terminator byte. The loop ends on the terminator or as soon as the
// reader fails, including when it runs out of bytes.
void skip_feature_ack(ByteReader& reader) {
  while (reader.ok()) {
    if (reader.u8() == FEATURE_TERMINATOR) return;
    const std::uint32_t length = reader.u32();
    if (length > MAX_TOKEN_SIZE) reader.fail("feature acknowledgement larger than the client accepts");
    reader.skip(length);
  }
}

// The tokens whose length is not declared up front, measured piece by piece.
bool is_measured(TokenType type) {
  return type == TokenType::COLMETADATA || type == TokenType::ROW || type == TokenType::NBCROW ||
         type == TokenType::RETURNVALUE;
}

// Sets a NeedMore or Malformed outcome from a reader that stopped; false, for returning.
template <class Outcome>
bool stopped(const ByteReader& reader, Outcome& outcome) {
  // NeedMore carries the size the buffer must reach. Any other stop is reported as a malformed
  // token with the reader's error.
  if (reader.state() == ByteReader::State::NeedMore) {
    outcome.kind = Outcome::Kind::NeedMore;
    outcome.total_needed = reader.needed();
  } else {
    outcome.kind = Outcome::Kind::Malformed;
    outcome.error = reader.error();
  }
  return false;
}

}  // namespace

ClientError server_error(const MessageToken& error) {
  return {ClientError::Kind::Server,
          "'" + error.message + "' on server " + error.server + " executing " + error.procedure + " on line " +
              std::to_string(error.line) + " (code: " + std::to_string(error.number) +
              ", state: " + std::to_string(error.state) + ", class: " + std::to_string(error.severity) + ")"};
}

// Measures one value starting at measure_.offset and moves the offset past it. For a value that is
// not PLP, the offset moves only once the whole value is present, so a value cut short is measured
// again from its start on the next call.
bool TokenDecoder::measure_value(std::string_view data, const TypeInfo& info, Outcome& outcome) {
  Measure& m = measure_;
  if (!info.plp) {
    ByteReader reader(data, m.offset);
    (void)value_bytes(reader, info);
    if (!reader.ok()) return stopped(reader, outcome);
    m.offset = reader.position();
    return true;
  }
  if (!m.in_plp) {
    ByteReader reader(data, m.offset);
    const std::uint64_t total = reader.u64();
    if (!reader.ok()) return stopped(reader, outcome);
    m.offset = reader.position();
    // A total of PLP_NULL is followed by no chunks, so the value ends here with in_plp still
    // false.
    if (total == PLP_NULL) return true;
    m.in_plp = true;
    m.plp_bytes = 0;
  }
  // One chunk at a time, so that each arriving piece is looked at once.
  for (;;) {
    // Each chunk is a 4-byte length followed by its bytes. The offset and the running total
    // advance only after a whole chunk, so a later call resumes at the next chunk's length, and
    // in_plp tells it that the total was already read. For example, chunks of 8000 and 8000
    // followed by the terminator leave plp_bytes at 16000.
    ByteReader reader(data, m.offset);
    const std::uint32_t chunk = reader.u32();
    const std::uint64_t bytes = m.plp_bytes + chunk;
    // The limit is checked on the 64-bit sum of the chunks so far, so many small chunks cannot
    // pass it either.
    if (bytes > MAX_TOKEN_SIZE) reader.fail("a value larger than the client accepts");
    reader.skip(chunk);
    if (!reader.ok()) return stopped(reader, outcome);
    m.offset = reader.position();
    m.plp_bytes = bytes;
    if (chunk == PLP_TERMINATOR) {
      m.in_plp = false;
      return true;
    }
  }
}

bool TokenDecoder::measure(std::string_view data, Outcome& outcome) {
  Measure& m = measure_;
  // data is never empty here, because decode returns early on an empty buffer.
  const auto type = static_cast<TokenType>(data[0]);
  // The opening (the column count, the NBCROW bitmap, or RETURNVALUE's type) is measured only
  // while offset is 0. An opening cut short is therefore read again whole. After it, next and
  // offset mark the first column or value not yet found complete.
  if (m.offset == 0) {
    ByteReader opening(data, 1);
    switch (type) {
      case TokenType::COLMETADATA:
        m.count = column_count(opening);
        break;
      case TokenType::NBCROW:
        // The bitmap starts right after the type byte. Its position is kept so that later calls
        // can test it without measuring the opening again.
        m.bitmap_at = 1;
        opening.skip((columns_.size() + 7) / 8);
        m.count = columns_.size();
        break;
      case TokenType::RETURNVALUE:
        (void)opening.u16();             // ordinal
        // The name's length counts UTF-16 characters, hence two bytes each.
        opening.skip(2 * opening.u8());  // name
        opening.skip(1 + 4 + 2);         // status, user type, flags
        m.return_type = read_type_info(opening);
        m.count = 1;
        break;
      // A ROW is measured against the columns_ of the last COLMETADATA. With no metadata the count
      // is 0 and the measure passes, which leaves read_row to fail the token.
      default:  // ROW
        m.count = columns_.size();
        break;
    }
    if (!opening.ok()) return stopped(opening, outcome);
    m.offset = opening.position();
  }
  for (; m.next < m.count; ++m.next) {
    if (type == TokenType::COLMETADATA) {
      // A column is measured as one unit, from its user type to its name. On NeedMore the offset
      // stays at the column's start.
      ByteReader column(data, m.offset);
      column.skip(4);  // user type
      if ((column.u16() & COLUMN_ENCRYPTED) != 0) column.fail("encrypted column");
      const TypeInfo info = read_type_info(column);
      if (has_table_name(info.type)) {
        const std::uint8_t parts = column.u8();
        for (std::uint8_t p = 0; p < parts; ++p) column.skip(2 * column.u16());
      }
      column.skip(2 * column.u8());  // name
      if (!column.ok()) return stopped(column, outcome);
      m.offset = column.position();
      continue;
    }
    // A null marked in the bitmap takes no bytes in the row, so it is passed over.
    if (type == TokenType::NBCROW && null_in_bitmap(data.substr(m.bitmap_at), m.next)) continue;
    const TypeInfo& info = type == TokenType::RETURNVALUE ? m.return_type : columns_[m.next].type;
    if (!measure_value(data, info, outcome)) return false;
  }
  return true;
}

TokenDecoder::Outcome TokenDecoder::decode(std::string_view data) {
  Outcome outcome;
  if (data.empty()) {
    // The buffer must hold at least the type byte. The default kind is NeedMore.
    outcome.total_needed = 1;
    return outcome;
  }
  const auto type = static_cast<TokenType>(data[0]);
  if (is_measured(type)) {
    const bool need_more = !measure(data, outcome) && outcome.kind == Outcome::Kind::NeedMore;
    // Only a NeedMore within MAX_TOKEN_SIZE is returned, and measure_ is kept for the next call
    // with more bytes.
    if (need_more && outcome.total_needed <= MAX_TOKEN_SIZE) return outcome;
    // Whole (or broken: decoding it names the first fault in the order of its fields).
    measure_ = Measure();
    // A malformed result from measure is dropped, and the full decode below reports the token's
    // first fault in field order. The one outcome measure decides itself is a token too large to
    // wait for.
    outcome = Outcome();
    if (need_more) {
      outcome.kind = Outcome::Kind::Malformed;
      outcome.error = "a token larger than the client accepts";
      return outcome;
    }
  }
  ByteReader reader(data, 1);
  switch (type) {
    case TokenType::COLMETADATA: {
      ColumnsToken columns = read_columns(reader);
      // columns_ is replaced only by a well-formed COLMETADATA, so a broken one leaves the earlier
      // layout in place.
      if (reader.ok()) columns_ = columns.columns;
      outcome.token = std::move(columns);
      break;
    }
    case TokenType::ROW:
    case TokenType::NBCROW:
      outcome.token = read_row(reader, columns_, type == TokenType::NBCROW);
      break;
    case TokenType::DONE:
    case TokenType::DONEPROC:
    case TokenType::DONEINPROC: {
      DoneToken done;
      done.token = type;
      done.status = reader.u16();
      done.current_command = reader.u16();
      done.row_count = reader.u64();
      outcome.token = done;
      break;
    }
    case TokenType::ERROR:
    case TokenType::INFO:
      outcome.token = read_message(reader, type == TokenType::ERROR);
      break;
    case TokenType::ENVCHANGE:
      outcome.token = read_env_change(reader);
      break;
    case TokenType::LOGINACK:
      outcome.token = read_login_ack(reader);
      break;
    case TokenType::SSPI: {
      const std::uint16_t length = reader.u16();
      outcome.token = SspiToken{std::string(reader.bytes(length))};
      break;
    }
    case TokenType::RETURNSTATUS:
      outcome.token = ReturnStatusToken{reader.i32()};
      break;
    case TokenType::RETURNVALUE:
      outcome.token = read_return_value(reader);
      break;
    case TokenType::ORDER:
    case TokenType::TABNAME:
    case TokenType::COLINFO:
      // These tokens are passed over by their 2-byte length alone.
      reader.skip(reader.u16());
      outcome.token = SkippedToken{type};
      break;
    case TokenType::SESSIONSTATE:
    case TokenType::FEDAUTHINFO: {
      const std::uint32_t length = reader.u32();
      // The 4-byte length is checked before the skip, so a huge declared length is reported as
      // malformed rather than waited for.
      if (length > MAX_TOKEN_SIZE) reader.fail("token larger than the client accepts");
      reader.skip(length);
      outcome.token = SkippedToken{type};
      break;
    }
    case TokenType::FEATUREEXTACK:
      skip_feature_ack(reader);
      outcome.token = SkippedToken{type};
      break;
    default:
      reader.fail("unexpected token " + hex_byte(static_cast<std::uint8_t>(type)));
  }
  if (reader.ok()) {
    outcome.kind = Outcome::Kind::Decoded;
    // The reader's position counts from the start of data, so consumed includes the type byte.
    outcome.consumed = reader.position();
    return outcome;
  }
  stopped(reader, outcome);
  // A token that is not measured but declares more than MAX_TOKEN_SIZE bytes is reported as
  // malformed instead of being waited for.
  if (outcome.kind == Outcome::Kind::NeedMore && outcome.total_needed > MAX_TOKEN_SIZE) {
    outcome.kind = Outcome::Kind::Malformed;
    outcome.error = "a token larger than the client accepts";
  }
  return outcome;
}

}  // namespace engine::tds
