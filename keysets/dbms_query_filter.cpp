// An application's query condition, parsed and written again by the library: column names from
// a fixed table, fixed operators, and a `?` for every literal, so that no character of the text
// ever reaches the statement.
//   cond   := term {OR term}
//   term   := factor {AND factor}
//   factor := [NOT] ( '(' cond ')' | ref op lit | ref [NOT] LIKE lit | ref IS [NOT] NULL )
//   op     := = | <> | != | < | <= | > | >=
//   ref    := '$' 1..5 letters, from the name table
//   lit    := quoted text, '' for a quote inside it
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "encodings/asn1_internal.h"
#include "keysets/dbms.h"

namespace qv {
namespace {

// Turns a text condition into SQL by recursive descent, writing the output while it reads. One
// Parser carries the read position, the output and the first failure through the grammar
// functions; each literal becomes a "?" and the next entry in the caller's DbmsQueryValues, so
// placeholders and values keep the same left-to-right order. For example, $C='US' AND NOT ($O='x'
// OR $date>='2020-01-01') becomes C = ? AND NOT (O = ? OR validTo >= ?) with two strings and a
// time. dbmsFormatQuery sets up the state, demands that all input is used and clears the results
// on failure.
constexpr int32_t MAX_DEPTH = 8;

struct ColumnName {
  const char* reference;
  const char* column;
  bool isTime;
};

// The reference is what the application writes and the column is what reaches the SQL, so an entry
// here is the only way to make a column searchable. Both email and uri search the same column. The
// isTime flag makes the literal parse as a date and rules out LIKE.
constexpr ColumnName kColumnNames[] = {
    {"C", "C", false},         {"SP", "SP", false}, {"L", "L", false},
    {"O", "O", false},         {"OU", "OU", false}, {"CN", "CN", false},
    {"email", "email", false}, {"uri", "email", false}, {"date", "validTo", true},
};

// Too large to put on the stack lightly, so it is allocated zeroed, which also gives the starting
// positions and counts. The status relies on QUIL_OK being zero.
struct Parser {
  char text[MAX_SQL_TEXT + 1];  // the input after the character filter
  int32_t length;
  int32_t pos;
  char* output;
  int32_t outputMaxLength;
  int32_t outputLength;
  DbmsQueryValues* values;
  int32_t literalCount;
  int32_t storeUsed;
  int32_t status;  // the first failure sticks
};

[[nodiscard]] bool isLetter(char ch) noexcept {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}
[[nodiscard]] bool isDigit(char ch) noexcept { return ch >= '0' && ch <= '9'; }

// Control characters, the C1 range and braces/bar never take part, as in every stored query.
[[nodiscard]] bool isDroppedChar(unsigned char ch) noexcept {
  // With bits 0x60 both clear, a byte lies in 0x00 to 0x1F or 0x80 to 0x9F.
  return (ch & 0x60) == 0 || ch == '{' || ch == '|' || ch == '}';
}

// Parsing may run on after a failure, so a later error must not replace the one that caused it.
void fail(Parser* p, int32_t status) noexcept {
  if (p->status == QUIL_OK) p->status = status;
}

void emit(Parser* p, const char* piece) noexcept {
  if (p->status != QUIL_OK) return;
  const int32_t length = static_cast<int32_t>(std::strlen(piece));
  // The extra byte is kept for the terminator that dbmsFormatQuery writes at the end. With a limit
  // of 10, nine characters fit.
  if (p->outputLength + length + 1 > p->outputMaxLength) {
    fail(p, QUIL_ERROR_OVERFLOW);
    return;
  }
  std::memcpy(p->output + p->outputLength, piece, static_cast<size_t>(length));
  p->outputLength += length;
}

void skipSpace(Parser* p) noexcept {
  while (p->pos < p->length && (p->text[p->pos] == ' ' || p->text[p->pos] == '\t')) p->pos++;
}

// A keyword, in any case, that isn't the start of a longer word.
[[nodiscard]] bool takeKeyword(Parser* p, const char* keyword) noexcept {
  skipSpace(p);
  const int32_t length = static_cast<int32_t>(std::strlen(keyword));
  if (p->pos + length > p->length ||
      strncasecmp(p->text + p->pos, keyword, static_cast<size_t>(length)) != 0) {
    return false;
  }
  // Without this test the start of ORDER would be taken as OR. A bracket or quote may follow
  // directly, so NOT( is accepted. On a mismatch only the spaces before the word have been
  // consumed, and the caller can try something else.
  if (p->pos + length < p->length && (isLetter(p->text[p->pos + length]) ||
                                      isDigit(p->text[p->pos + length]) ||
                                      p->text[p->pos + length] == '_')) {
    return false;
  }
  p->pos += length;
  return true;
}

[[nodiscard]] bool takeChar(Parser* p, char ch) noexcept {
  skipSpace(p);
  if (p->pos < p->length && p->text[p->pos] == ch) {
    p->pos++;
    return true;
  }
  return false;
}

[[nodiscard]] const ColumnName* takeReference(Parser* p) noexcept {
  skipSpace(p);
  if (p->pos >= p->length || p->text[p->pos] != '$') return nullptr;
  int32_t end = p->pos + 1;
  while (end < p->length && isLetter(p->text[end]) && end - p->pos <= 6) end++;
  // The scan stops after six letters, one more than allowed, so an overlong name such as $emails
  // measures 6 and is refused instead of being cut to a valid $email.
  const int32_t nameLength = end - p->pos - 1;
  if (nameLength < 1 || nameLength > 5) return nullptr;
  for (const ColumnName& entry : kColumnNames) {
    // Lengths are compared first so that $C can't match CN; case is ignored, so $cn finds CN.
    if (std::strlen(entry.reference) == static_cast<size_t>(nameLength) &&
        strncasecmp(entry.reference, p->text + p->pos + 1, static_cast<size_t>(nameLength)) == 0) {
      p->pos = end;
      return &entry;
    }
  }
  return nullptr;
}

[[nodiscard]] bool readNumber(const char* text, int32_t digits, int32_t* value) noexcept {
  int32_t result = 0;
  for (int32_t i = 0; i < digits; i++) {
    if (!isDigit(text[i])) return false;
    result = result * 10 + (text[i] - '0');
  }
  *value = result;
  return true;
}

// YYYY-MM-DD[ HH:MM:SS], from 1970 on, as seconds since 1970.
[[nodiscard]] bool parseDate(const char* text, int32_t length, int64_t* seconds) noexcept {
  if (length != 10 && length != 19) return false;
  int32_t year, month, day, hour = 0, minute = 0, second = 0;
  // The length check above keeps these fixed offsets inside the text, and readNumber takes digits
  // only, so signs and spaces are refused.
  if (!readNumber(text, 4, &year) || text[4] != '-' || !readNumber(text + 5, 2, &month) ||
      text[7] != '-' || !readNumber(text + 8, 2, &day)) {
    return false;
  }
  if (length == 19 && (text[10] != ' ' || !readNumber(text + 11, 2, &hour) || text[13] != ':' ||
                       !readNumber(text + 14, 2, &minute) || text[16] != ':' ||
                       !readNumber(text + 17, 2, &second))) {
    return false;
  }
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  // The day has no upper limit above; converting to a day count and back catches it, since a day
  // past the month's end comes back as a different date. As an example of the result, 1970-01-02
  // 01:00:01 gives 86400 + 3600 + 1 = 90001.
  const int64_t days = daysFromCivil(year, month, day);
  int64_t checkYear = 0;
  int32_t checkMonth = 0, checkDay = 0;
  civilFromDays(days, &checkYear, &checkMonth, &checkDay);
  if (checkYear != year || checkMonth != month || checkDay != day) return false;  // 31 February
  *seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

// A quoted literal, unescaped into the store and bound as the next value.
void takeLiteral(Parser* p, bool isTime) noexcept {
  skipSpace(p);
  if (p->pos >= p->length || p->text[p->pos] != '\'') {
    fail(p, QUIL_ERROR_BADDATA);
    return;
  }
  if (p->literalCount >= BOUND_DATA_MAXITEMS) {
    fail(p, QUIL_ERROR_BADDATA);
    return;
  }
  // Literals lie one after another in the caller's store, without terminators, and strings are
  // bound by pointer into it. They therefore survive the parser being freed, but a copied
  // DbmsQueryValues would still point into the original.
  char* start = p->values->literalStore + p->storeUsed;
  int32_t length = 0;
  p->pos++;
  while (true) {
    if (p->pos >= p->length) {
      fail(p, QUIL_ERROR_BADDATA);  // unterminated
      return;
    }
    char ch = p->text[p->pos++];
    if (ch == '\'') {
      // Two quotes in a row stand for one and the literal goes on; a single quote ends it.
      // 'O''Neil' is stored as the six characters O'Neil.
      if (p->pos < p->length && p->text[p->pos] == '\'') {
        p->pos++;
      } else {
        break;
      }
    }
    if (p->storeUsed + length >= MAX_QUERY_TEXT) {
      fail(p, QUIL_ERROR_BADDATA);
      return;
    }
    start[length++] = ch;
  }
  DbmsBoundData& bound = p->values->bound[p->literalCount];
  if (isTime) {
    int64_t seconds = 0;
    if (!parseDate(start, length, &seconds)) {
      fail(p, QUIL_ERROR_BADDATA);
      return;
    }
    p->values->times[p->literalCount] = seconds;
    bound = DbmsBoundData{BOUND_DATA_TIME, &p->values->times[p->literalCount], 8};
  } else if (length == 0) {
    bound = DbmsBoundData{BOUND_DATA_STRING, nullptr, 0};
  } else {
    bound = DbmsBoundData{BOUND_DATA_STRING, start, length};
  }
  p->storeUsed += length;
  p->literalCount++;
  emit(p, "?");
}

void parseCondition(Parser* p, int32_t depth) noexcept;

void parseFactor(Parser* p, int32_t depth) noexcept {
  // The NOT is written before the operand is known, which is fine because a later failure discards
  // the whole output.
  if (takeKeyword(p, "NOT")) emit(p, "NOT ");
  if (takeChar(p, '(')) {
    emit(p, "(");
    parseCondition(p, depth + 1);
    if (!takeChar(p, ')')) fail(p, QUIL_ERROR_BADDATA);
    emit(p, ")");
    return;
  }
  const ColumnName* column = takeReference(p);
  if (column == nullptr) {
    fail(p, QUIL_ERROR_BADDATA);
    return;
  }
  emit(p, column->column);
  if (takeKeyword(p, "IS")) {
    emit(p, takeKeyword(p, "NOT") ? " IS NOT NULL" : " IS NULL");
    if (!takeKeyword(p, "NULL")) fail(p, QUIL_ERROR_BADDATA);
    return;
  }
  const bool negated = takeKeyword(p, "NOT");
  if (takeKeyword(p, "LIKE")) {
    // The failure is only recorded here. The code below still runs, but emit now writes nothing.
    if (column->isTime) fail(p, QUIL_ERROR_BADDATA);
    emit(p, negated ? " NOT LIKE " : " LIKE ");
    takeLiteral(p, false);
    return;
  }
  if (negated) {
    fail(p, QUIL_ERROR_BADDATA);
    return;
  }
  skipSpace(p);
  // Two-character operators must come before their one-character beginnings: if "<" were tried
  // first, "<=" would match it and the literal would then fail on the "=". Both spellings of
  // not-equal are written as <>.
  static constexpr struct {
    const char* text;
    const char* written;
  } kOperators[] = {{"<>", " <> "}, {"!=", " <> "}, {"<=", " <= "}, {">=", " >= "},
                    {"=", " = "},   {"<", " < "},   {">", " > "}};
  for (const auto& op : kOperators) {
    const int32_t length = static_cast<int32_t>(std::strlen(op.text));
    if (p->pos + length <= p->length &&
        std::strncmp(p->text + p->pos, op.text, static_cast<size_t>(length)) == 0) {
      p->pos += length;
      emit(p, op.written);
      takeLiteral(p, column->isTime);
      return;
    }
  }
  fail(p, QUIL_ERROR_BADDATA);
}

void parseTerm(Parser* p, int32_t depth) noexcept {
  parseFactor(p, depth);
  // Running out of iterations doesn't shorten the query silently: the unread AND is left over, and
  // the closing bracket or end-of-input check then rejects it.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED && p->status == QUIL_OK; i++) {
    if (!takeKeyword(p, "AND")) return;
    emit(p, " AND ");
    parseFactor(p, depth);
  }
}

// AND is gathered inside parseTerm and so binds tighter than OR, as in SQL, which is why the
// output needs no brackets beyond those the text had.
void parseCondition(Parser* p, int32_t depth) noexcept {
  // The outermost condition has depth 0 and each bracket adds one, so eight nested levels pass and
  // the ninth fails. This bounds the recursion on text an application supplies.
  if (depth > MAX_DEPTH) {
    fail(p, QUIL_ERROR_BADDATA);
    return;
  }
  parseTerm(p, depth);
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED && p->status == QUIL_OK; i++) {
    if (!takeKeyword(p, "OR")) return;
    emit(p, " OR ");
    parseTerm(p, depth);
  }
}

}  // namespace

int32_t dbmsFormatQuery(char* output, int32_t outputMaxLength, int32_t* outputLength,
                        const char* input, int32_t inputLength, DbmsQueryValues* values) noexcept {
  if (output == nullptr || outputMaxLength < 1 || outputMaxLength > MAX_SQL_TEXT ||
      outputLength == nullptr || input == nullptr || inputLength < 1 ||
      inputLength > MAX_SQL_TEXT || values == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memset(output, 0, static_cast<size_t>(outputMaxLength));
  *outputLength = 0;
  *values = DbmsQueryValues{};
  auto* p = static_cast<Parser*>(std::calloc(1, sizeof(Parser)));
  if (p == nullptr) return QUIL_ERROR_MEMORY;
  for (int32_t i = 0; i < inputLength; i++) {
    const unsigned char ch = static_cast<unsigned char>(input[i]);
    if (!isDroppedChar(ch)) p->text[p->length++] = static_cast<char>(ch);
  }
  p->output = output;
  p->outputMaxLength = outputMaxLength;
  p->values = values;
  if (p->length == 0) p->status = QUIL_ERROR_BADDATA;
  parseCondition(p, 0);
  skipSpace(p);
  // A valid condition followed by anything else, such as a stray word or bracket, is rejected as a
  // whole.
  if (p->status == QUIL_OK && p->pos != p->length) p->status = QUIL_ERROR_BADDATA;
  const int32_t status = p->status;
  const int32_t length = p->outputLength;
  std::free(p);
  // Partly written SQL and the literals bound so far are cleared, so a failed call leaves nothing
  // usable behind.
  if (status != QUIL_OK) {
    std::memset(output, 0, static_cast<size_t>(outputMaxLength));
    *values = DbmsQueryValues{};
    return status;
  }
  output[length] = '\0';
  *outputLength = length;
  return QUIL_OK;
}

}  // namespace qv
