// A device's table as a CSV file: every format and order out and back, what people type and
// spreadsheets write, every fault with its line and column, a full table of 65536 rows, and
// text that is no such file at all.

#include "plant/table_csv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tolvane::plant {
namespace {

using maps::Table;

// "holding 0: 1 2 3" for each run.
std::vector<std::string> summary(const std::vector<TableValues>& runs) {
  std::vector<std::string> lines;
  for (const TableValues& run : runs) {
    // Each run becomes its table name, start address and decimal values, so a wrong result shows
    // as readable text in the failure.
    std::string line = run.table + " " + std::to_string(run.address) + ":";
    for (int value : run.values) line += " " + std::to_string(value);
    lines.push_back(line);
  }
  return lines;
}

// Gives the message of every fault a read raises, or the single line "taken: N runs" when the text
// was accepted, so a case that expects faults fails with a readable diff. Exceptions other than
// TableFaults pass through to the test.
std::vector<std::string> fault_messages(std::string_view text, Table table = Table::holding) {
  try {
    const auto runs = read_table_csv(table, text);
    return {"taken: " + std::to_string(runs.size()) + " runs"};
  } catch (const TableFaults& e) {
    std::vector<std::string> messages;
    for (const maps::Fault& fault : e.faults()) messages.push_back(fault.message);
    return messages;
  }
}

// The table a list of runs makes, from address 0 to the last one written; 0 elsewhere.
std::vector<int> table_of(const std::vector<TableValues>& runs) {
  // Later runs overwrite earlier ones where they overlap, and resize fills gaps with 0: runs at 0
  // holding 1 2 and at 10 holding 5 give eleven values, 1 2 0 0 0 0 0 0 0 0 5.
  std::vector<int> table;
  for (const TableValues& run : runs) {
    const auto end = static_cast<std::size_t>(run.address) + run.values.size();
    if (table.size() < end) table.resize(end);
    std::copy(run.values.begin(), run.values.end(), table.begin() + run.address);
  }
  return table;
}

TEST(TableCsv, EveryFormatAndOrderGoesOutAndComesBack) {
  struct Case {
    std::string_view format;
    std::string_view order;
    std::vector<int> registers;
    std::string_view cell;  // as the file holds it
  };
  // The 65538 rows show the four orders on 0x00010002: ABCD puts the high word first, CDAB swaps
  // the words, BADC swaps the bytes inside each word, and DCBA does both. An ascii cell with a
  // leading blank, a comma or a quote is written in quotes, with its own quotes doubled.
  const std::vector<Case> cases{
      {"u16", "ABCD", {1200}, "1200"},
      {"s16", "ABCD", {0xFFCE}, "-50"},
      {"s16", "DCBA", {0x8000}, "-32768"},  // one register reads the same in every order
      {"hex", "ABCD", {0x1A2B}, "0x1A2B"},
      {"bin", "ABCD", {5}, "0000000000000101"},
      {"ascii", "ABCD", {0x4142}, "AB"},
      {"ascii", "ABCD", {0x2041}, "\" A\""},
      {"ascii", "ABCD", {0x2C22}, "\",\"\"\""},
      {"u32", "ABCD", {0x0001, 0x0002}, "65538"},
      {"u32", "CDAB", {0x0002, 0x0001}, "65538"},
      {"u32", "BADC", {0x0100, 0x0200}, "65538"},
      {"u32", "DCBA", {0x0200, 0x0100}, "65538"},
      {"s32", "ABCD", {0xFFFF, 0xFFFE}, "-2"},
      {"s32", "CDAB", {0x0000, 0x8000}, "-2147483648"},
      {"f32", "ABCD", {0x3FC0, 0x0000}, "1.5"},
      {"f32", "CDAB", {0x0000, 0x3FC0}, "1.5"},
      {"f32", "BADC", {0xC03F, 0x0000}, "1.5"},
      {"f32", "DCBA", {0x0000, 0xC03F}, "1.5"},
      {"f32", "ABCD", {0x3DCC, 0xCCCD}, "0.1"},
      {"f32", "ABCD", {0x3F80, 0x0001}, "1.0000001"},  // seven digits would say 1
      {"f32", "ABCD", {0x0000, 0x0001}, "1e-45"},
      {"f32", "ABCD", {0x8000, 0x0000}, "-0"},
      {"f32", "ABCD", {0x7F80, 0x0000}, "inf"},
      {"f32", "ABCD", {0x7FC0, 0x0000}, "nan"},
      {"u64", "ABCD", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "18446744073709551615"},
      {"u64", "CDAB", {0x0004, 0x0003, 0x0002, 0x0001}, "281483566841860"},
      {"s64", "ABCD", {0x8000, 0x0000, 0x0000, 0x0000}, "-9223372036854775808"},
      {"s64", "DCBA", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "-1"},
      {"f64", "ABCD", {0x3FB9, 0x9999, 0x9999, 0x999A}, "0.1"},
      {"f64", "BADC", {0xB93F, 0x9999, 0x9999, 0x9A99}, "0.1"},
      {"f64", "ABCD", {0xFFF0, 0x0000, 0x0000, 0x0000}, "-inf"},
      {"f64", "ABCD", {0x7FEF, 0xFFFF, 0xFFFF, 0xFFFF}, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.format) + " " + std::string(c.order) + " " + std::string(c.cell);
    // The value at 3, between plain registers.
    std::vector<int> table{7, 8, 9};
    // The value sits at address 3, so the rows around it check that one row covers all its
    // registers and that the next plain row carries address 3 plus its width.
    table.insert(table.end(), c.registers.begin(), c.registers.end());
    table.push_back(10);
    const KnownFormat known{3, std::string(c.format), std::string(c.order)};
    const std::string text = write_table_csv(Table::holding, table, {&known, 1});

    // The order column appears only for a value of two or more registers in an order other than
    // ABCD, and the format column only when the format is not u16. Plain rows then get one empty
    // cell per added column. For f32 CDAB 1.5 the expected text is a four-column header, rows
    // 0,7,, to 2,9,,, then 3,1.5,f32,CDAB and 5,10,,.
    const bool ordered = c.registers.size() > 1 && c.order != "ABCD";
    const bool formatted = c.format != "u16";
    const std::string empty = std::string(formatted ? "," : "") + (ordered ? "," : "");
    const std::string expected = std::string("address,value") + (formatted ? ",format" : "") +
                                 (ordered ? ",order" : "") + "\r\n0,7" + empty + "\r\n1,8" + empty + "\r\n2,9" + empty +
                                 "\r\n3," + std::string(c.cell) + (formatted ? "," + std::string(c.format) : "") +
                                 (ordered ? "," + std::string(c.order) : "") + "\r\n" +
                                 std::to_string(3 + c.registers.size()) + ",10" + empty + "\r\n";
    EXPECT_EQ(text, expected) << name;

    try {
      // Reading back must give one run equal to the table, and writing that run again must give
      // the same text, so the round trip holds both ways.
      const auto runs = read_table_csv(Table::holding, text);
      EXPECT_EQ(runs.size(), 1U) << name;
      EXPECT_EQ(table_of(runs), table) << name;
      EXPECT_EQ(write_table_csv(Table::holding, table_of(runs), {&known, 1}), text) << name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
  }
}

// The same value in each order: the registers of ABCD rearranged as the order says, and the one
// row each makes holds the same text.
TEST(TableCsv, EveryWideFormatReadsTheSameInEveryOrder) {
  const std::vector<int> abcd{0x4142, 0x4344, 0x4546, 0x4748};
  const auto arranged = [](std::vector<int> words, std::string_view order) {
    // Reversing the word list gives CDAB and DCBA, and swapping the two bytes of each word gives
    // BADC and DCBA. For u32, {0x4142, 0x4344} becomes {0x4344, 0x4142} in CDAB, {0x4241, 0x4443}
    // in BADC and {0x4443, 0x4241} in DCBA.
    if (order == "CDAB" || order == "DCBA") std::reverse(words.begin(), words.end());
    if (order == "BADC" || order == "DCBA") {
      for (int& w : words) w = ((w & 0xFF) << 8) | (w >> 8);
    }
    return words;
  };
  for (std::string_view format : {"u32", "s32", "f32", "u64", "s64", "f64"}) {
    // u32, s32 and f32 span two registers, and the 64-bit formats four.
    const std::size_t width = format.substr(1) == "32" ? 2 : 4;
    const std::vector<int> plain(abcd.begin(), abcd.begin() + static_cast<std::ptrdiff_t>(width));
    std::string first_cell;
    for (std::string_view order : {"ABCD", "CDAB", "BADC", "DCBA"}) {
      const std::string name = std::string(format) + " " + std::string(order);
      const std::vector<int> table = arranged(plain, order);
      const KnownFormat known{0, std::string(format), std::string(order)};
      const std::string text = write_table_csv(Table::inputs, table, {&known, 1});
      // Two line ends mean a header and one row, so the wide value is written as a single row in
      // every order.
      ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << name << ": " << text;
      const std::string cell = text.substr(text.find("\r\n0,") + 5);
      const std::string value = cell.substr(0, cell.find(','));
      // The first order's cell is the yardstick for the other three.
      if (first_cell.empty()) first_cell = value;
      EXPECT_EQ(value, first_cell) << name;
      const auto runs = read_table_csv(Table::inputs, text);
      EXPECT_EQ(table_of(runs), table) << name;
    }
  }
}

TEST(TableCsv, ReadsWhatPeopleTypeAndSpreadsheetsWrite) {
  struct Case {
    std::string_view name;
    Table table;
    std::string text;
    std::vector<std::string> runs;
  };
  // In "wide values span their registers" the rows meet end to end and make one run: -1 as s32 is
  // 65535 65535, 1.5 as f32 is 0x3FC0 0 (16320 0), 0x00ff is 255, bin 101 is 5, A as ascii fills
  // the high byte (0x4100, 16640), and 1 as u64 is 0 0 0 1. In the semicolon file the comma is a
  // decimal point, so 12,5 is the f32 12.5 with high word 0x4148, or 16712.
  const std::vector<Case> cases{
      {"LF, runs joined and split", Table::holding, "address,value\n0,1\n1,2\n2,3\n10,5\n",
       {"holding 0: 1 2 3", "holding 10: 5"}},
      {"rows in any order", Table::inputs, "address,value\n2,3\n0,1\n1,2\n", {"inputs 0: 1 2 3"}},
      {"CR LF, no last line end", Table::holding, "address,value\r\n4,40\r\n5,50", {"holding 4: 40 50"}},
      {"CR alone", Table::holding, "address,value\r4,40\r5,50\r", {"holding 4: 40 50"}},
      {"byte-order mark", Table::holding, "\xEF\xBB\xBF" "address,value\n0,1\n", {"holding 0: 1"}},
      {"a header alone", Table::holding, "address,value,format\r\n", {}},
      {"columns in any order and case", Table::holding, "Order,VALUE,Format,Address\nCDAB,65538,U32,0\n",
       {"holding 0: 2 1"}},
      {"hex addresses", Table::holding, "address,value\n0x10,1\n0X11,2\n0xffff,3\n", {"holding 16: 1 2", "holding 65535: 3"}},
      {"blank lines, blank rows and comments", Table::holding,
       "# exported from the bench, \"rig 2\"\n\naddress,value\n  # the setpoints\n0,1\n,\n   \n# 1,99\n1,2\n",
       {"holding 0: 1 2"}},
      {"quoted cells and blanks around them", Table::holding, "\"address\",\"value\"\n \"3\" , \" 7 \" \n",
       {"holding 3: 7"}},
      {"wide values span their registers", Table::holding,
       "address,value,format\n0,-1,s32\n2,1.5,f32\n4,0x00ff,hex\n5,101,bin\n6,A,ascii\n7,1,u64\n",
       {"holding 0: 65535 65535 16320 0 255 5 16640 0 0 0 1"}},
      {"the last addresses", Table::holding, "address,value,format\n65532,-2,s64\n", {"holding 65532: 65535 65535 65535 65534"}},
      {"signs and bounds", Table::holding,
       "address,value,format\n0,+5,\n1,-32768,s16\n2,32767,s16\n3,0,u16\n4,65535,u16\n5,-0,u16\n6,4294967295,u32\n",
       {"holding 0: 5 32768 32767 0 65535 0 65535 65535"}},
      {"floats as people type them", Table::holding,
       "address,value,format\n0,1e3,f32\n2,-.5,f32\n4,+2.5E-1,f32\n6,INF,f32\n8,-inf,f32\n",
       {"holding 0: 17530 0 48896 0 16000 0 32640 0 65408 0"}},
      {"decimal commas in a semicolon file", Table::holding, "address;value;format\n0;12,5;f32\n2;-0,25;f64\n",
       {"holding 0: 16712 0 49104 0 0 0"}},
      {"bits in words", Table::coils, "address,value\n0,1\n1,0\n2,TRUE\n3,false\n4,On\n5,off\n", {"coils 0: 1 0 1 0 1 0"}},
      {"bits with a format column left empty or bool", Table::discrete, "address,value,format,order\n0,1,,\n1,1,bool,\n",
       {"discrete 0: 1 1"}},
      {"an order on one register changes nothing", Table::holding, "address,value,format,order\n0,258,,DCBA\n",
       {"holding 0: 258"}},
      {"a trailing column with no name and no cells", Table::holding, "address,value,\n0,1,\n", {"holding 0: 1"}},
  };
  // A rejected case reports its first message and how many faults there were, without stopping the
  // other cases.
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(summary(read_table_csv(c.table, c.text)), c.runs) << c.name;
    } catch (const TableFaults& e) {
      ADD_FAILURE() << c.name << ": " << e.what() << " (" << e.total() << " faults)";
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(TableCsv, EveryFaultNamesItsLineAndColumn) {
  struct Case {
    std::string_view name;
    Table table;
    std::string text;
    std::vector<std::string> faults;
  };
  const std::string header = "address,value,format,order\n";
  const std::vector<Case> cases{
      {"a comma in a number", Table::holding, "address,value\n# values\n" + std::string(11, '\n') + "0,\"12,5\"\n",
       {"Line 14, value: '12,5' is not a number."}},
      {"an address past the end", Table::holding, "address,value\n" + std::string(7, '\n') + "70000,1\n",
       {"Line 9, address: 70000 is past the last address 65535."}},
      {"a hex address past the end", Table::holding, "address,value\n0x10000,1\n",
       {"Line 2, address: 0x10000 is past the last address 65535."}},
      {"an address past 64 bits", Table::holding, "address,value\n99999999999999999999999,1\n",
       {"Line 2, address: 99999999999999999999999 is past the last address 65535."}},
      {"an address written twice", Table::holding, "address,value\n0,0\n4,1\n" + std::string(16, '\n') + "4,2\n",
       {"Line 20: address 4 is written twice (lines 3 and 20)."}},
      {"a wide value over an earlier row", Table::holding, header + "5,1,,\n4,1.5,f64,\n",
       {"Line 3: address 5 is written twice (lines 2 and 3)."}},
      {"a row on a wide value's later register", Table::holding, header + "0,1,u32,\n1,7,,\n",
       {"Line 3: address 1 is written twice (lines 2 and 3)."}},
      {"a value with a fault still claims its registers", Table::holding, header + "0,x,u32,\n1,7,,\n",
       {"Line 2, value: 'x' is not a number.", "Line 3: address 1 is written twice (lines 2 and 3)."}},
      {"a negative address", Table::holding, "address,value\n-1,5\n",
       {"Line 2, address: -1 is not an address: they run from 0 to 65535."}},
      {"an address that is no number", Table::holding, "address,value\n1.5,5\nten,5\n",
       {"Line 2, address: '1.5' is not an address: a whole number such as 17, or 0x11 in hex.",
        "Line 3, address: 'ten' is not an address: a whole number such as 17, or 0x11 in hex."}},
      {"no address, no value", Table::holding, "address,value\n,5\n6,\n",
       {"Line 2, address: a row needs an address.", "Line 3, value: a row needs a value."}},
      {"a wide value past the end", Table::holding, header + "65534,1,u64,\n",
       {"Line 2, address: 65534 with format u64 spans 65534 to 65537, past the last address 65535."}},
      {"a format that is none", Table::holding, header + "0,1,float,\n",
       {"Line 2, format: 'float' is not one of u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64, f64."}},
      {"an order that is none", Table::holding, header + "0,1,u32,ABDC\n",
       {"Line 2, order: 'ABDC' is not one of ABCD, CDAB, BADC, DCBA."}},
      {"integers out of range", Table::holding,
       header + "0,65536,,\n1,-1,u16,\n2,32768,s16,\n3,-32769,s16,\n4,4294967296,u32,\n6,-2147483649,s32,\n"
                "8,18446744073709551616,u64,\n12,9223372036854775808,s64,\n16,-9223372036854775809,s64,\n",
       {"Line 2, value: 65536 is outside what u16 holds: 0 to 65535.",
        "Line 3, value: -1 is outside what u16 holds: 0 to 65535.",
        "Line 4, value: 32768 is outside what s16 holds: -32768 to 32767.",
        "Line 5, value: -32769 is outside what s16 holds: -32768 to 32767.",
        "Line 6, value: 4294967296 is outside what u32 holds: 0 to 4294967295.",
        "Line 7, value: -2147483649 is outside what s32 holds: -2147483648 to 2147483647.",
        "Line 8, value: 18446744073709551616 is outside what u64 holds: 0 to 18446744073709551615.",
        "Line 9, value: 9223372036854775808 is outside what s64 holds: -9223372036854775808 to 9223372036854775807.",
        "Line 10, value: -9223372036854775809 is outside what s64 holds: -9223372036854775808 to "
        "9223372036854775807."}},
      {"whole numbers in other spellings", Table::holding, header + "0,5.0,,\n1,1e3,s32,\n",
       {"Line 2, value: '5.0' is not a whole number: u16 takes digits only, such as 1200.",
        "Line 3, value: '1e3' is not a whole number: s32 takes digits only, such as 1200."}},
      {"a thousands point in a semicolon file", Table::holding, "address;value\n0;1.000\n",
       {"Line 2, value: '1.000' is not a whole number: u16 takes digits only, such as 1200."}},
      {"floats out of range", Table::holding, header + "0,1e39,f32,\n2,1e-50,f32,\n4,1e309,f64,\n",
       {"Line 2, value: 1e39 is outside what f32 holds: 0 and numbers of size 1e-45 to 3.4028235e+38, either sign.",
        "Line 3, value: 1e-50 is outside what f32 holds: 0 and numbers of size 1e-45 to 3.4028235e+38, either sign.",
        "Line 4, value: 1e309 is outside what f64 holds: 0 and numbers of size 5e-324 to 1.7976931348623157e+308, "
        "either sign."}},
      {"floats that are no number", Table::holding, header + "0,1.5.2,f32,\n2,0x1p3,f64,\n6,1e,f32,\n",
       {"Line 2, value: '1.5.2' is not a number.", "Line 3, value: '0x1p3' is not a number.",
        "Line 4, value: '1e' is not a number."}},
      {"hex, bin and ascii", Table::holding,
       header + "0,0xZZ,hex,\n1,0x10000,hex,\n2,012,bin,\n3,11111111111111111,bin,\n4,ABC,ascii,\n5,\u00e9,ascii,\n",
       {"Line 2, value: '0xZZ' is not a hex number such as 0x1A2B.",
        "Line 3, value: 0x10000 is outside what hex holds: 0x0000 to 0xFFFF.",
        "Line 4, value: '012' is not a binary number such as 0000000000000101.",
        "Line 5, value: 11111111111111111 is outside what bin holds: 16 binary digits.",
        "Line 6, value: 'ABC' is not one or two ASCII characters, such as AB.",
        "Line 7, value: '\u00e9' is not one or two ASCII characters, such as AB."}},
      {"bits", Table::coils, "address,value,format,order\n0,2,,\n1,yes,,\n2,1,u16,\n3,1,,ABCD\n",
       {"Line 2, value: '2' is not a bit: 0 or 1 (true or false, on or off).",
        "Line 3, value: 'yes' is not a bit: 0 or 1 (true or false, on or off).",
        "Line 4, format: coils are bits, which take no format: leave the cell empty.",
        "Line 5, order: coils are bits, which take no order: leave the cell empty."}},
      {"a cell under no column", Table::holding, "address,value\n0,1,extra\n",
       {"Line 2: cell 3 ('extra') is under no column of the header."}},
      {"an unknown column; the rows are still read", Table::holding, "address,value,colour\n0,1,red\nx,2,blue\n",
       {"Line 1: 'colour' is not a column of a table's file; the columns are address, value, format, order.",
        "Line 3, address: 'x' is not an address: a whole number such as 17, or 0x11 in hex."}},
      {"a column twice", Table::holding, "address,value,Value\n0,1,2\n", {"Line 1: the column 'value' is there twice."}},
      {"no value column", Table::holding, "\n# addresses only\naddress,format\n0,u16\n",
       {"Line 3: the column 'value' is missing; a table's file needs at least address and value."}},
      {"values without a header", Table::holding, "0,1\n1,2\n",
       {"Line 1: this row names none of the columns address, value, format, order: a table's file starts with a "
        "header row such as address,value,format."}},
      {"a stray quote after a quoted line break", Table::holding, "address,value\n0,\"1\n\"\n2,3\"\n",
       {"Line 4: a double quote stands where it cannot: a cell with quotes in it is put in quotes whole, each of its "
        "own quotes doubled (\"\")."}},
      {"a quoted cell never closed", Table::holding, "address,value\r\n0,1\r\n1,\"2\r\n3,4\r\n",
       {"Line 3: a quoted cell is not closed: the file ends inside it."}},
  };
  // The whole list is compared in order, so an extra or missing fault fails the case just as a
  // wrong message does.
  for (const Case& c : cases) {
    EXPECT_EQ(fault_messages(c.text, c.table), c.faults) << c.name;
  }
}

TEST(TableCsv, FaultsOfManyRowsComeTogetherInFileOrder) {
  const std::string text =
      "address,value,format\n"
      "0,1,\n"
      "1,x,\n"             // 3
      "2,3,float\n"        // 4
      "70000,1,\n"         // 5
      "0,9,\n"             // 6
      "4,1,u32\n"          // 7
      "5,2,\n"             // 8
      "q,70000,\n";        // 9
  try {
    read_table_csv(Table::holding, text);
    FAIL() << "the file was taken";
  } catch (const TableFaults& e) {
    struct Expected {
      std::int64_t line;
      std::string column;
      std::string message;
    };
    const std::vector<Expected> expected{
        {3, "value", "Line 3, value: 'x' is not a number."},
        {4, "format", "Line 4, format: 'float' is not one of u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64, f64."},
        {5, "address", "Line 5, address: 70000 is past the last address 65535."},
        {6, "", "Line 6: address 0 is written twice (lines 2 and 6)."},
        {8, "", "Line 8: address 5 is written twice (lines 7 and 8)."},
        {9, "address", "Line 9, address: 'q' is not an address: a whole number such as 17, or 0x11 in hex."},
        {9, "value", "Line 9, value: 70000 is outside what u16 holds: 0 to 65535."},
    };
    // Clashes between rows name no column, so their column is empty; what() gives the first
    // fault's message.
    ASSERT_EQ(e.faults().size(), expected.size());
    EXPECT_EQ(e.total(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(e.faults()[i].line, expected[i].line) << i;
      EXPECT_EQ(e.faults()[i].column, expected[i].column) << i;
      EXPECT_EQ(e.faults()[i].message, expected[i].message) << i;
    }
    EXPECT_EQ(std::string(e.what()), expected[0].message);
  }
}

TEST(TableCsv, AHundredFaultsAreListedAndAllCounted) {
  std::string text = "address,value\n";
  for (int i = 0; i < 250; ++i) text += std::to_string(i) + ",x\n";
  try {
    read_table_csv(Table::holding, text);
    FAIL() << "the file was taken";
  } catch (const TableFaults& e) {
    EXPECT_EQ(e.faults().size(), 100U);
    EXPECT_EQ(e.total(), 250U);
    EXPECT_EQ(e.faults().front().message, "Line 2, value: 'x' is not a number.");
    EXPECT_EQ(e.faults().back().message, "Line 101, value: 'x' is not a number.");
  }
}

TEST(TableCsv, AFullTableOf65536RowsGoesOutAndComesBack) {
  // A fixed seed gives the same table on every run.
  std::mt19937 random(24);
  std::uniform_int_distribution<int> word(0, 0xFFFF);
  struct Case {
    Table table;
    std::vector<KnownFormat> formats;
  };
  // Every fourth register of the second half a float, so that the file mixes widths.
  std::vector<KnownFormat> floats;
  // Floats at 32768, 32772 and so on up to 65532 make 8192 values of two registers each, with a
  // plain register between each float and the next.
  for (std::int64_t at = 32768; at < TABLE_ADDRESSES; at += 4) floats.push_back({at, "f32", "CDAB"});
  const std::vector<Case> cases{{Table::holding, {}}, {Table::inputs, floats}, {Table::coils, {}}};
  for (const Case& c : cases) {
    const std::string name(maps::table_name(c.table));
    std::vector<int> table(static_cast<std::size_t>(TABLE_ADDRESSES));
    for (int& value : table) value = maps::holds_bits(c.table) ? word(random) & 1 : word(random);
    // A float's NaN with a payload is written as its registers; make the floats plain numbers.
    for (const KnownFormat& f : c.formats) table[static_cast<std::size_t>(f.address) + 1] &= 0x3FFF;
    const std::string text = write_table_csv(c.table, table, c.formats);
    const auto runs = read_table_csv(c.table, text);
    // A file with every address present must read back as a single run from 0, named after the
    // table.
    ASSERT_EQ(runs.size(), 1U) << name;
    EXPECT_EQ(runs[0].table, name);
    EXPECT_EQ(runs[0].address, 0) << name;
    // EXPECT_TRUE with == keeps a failure from printing both 65536-value vectors.
    EXPECT_TRUE(runs[0].values == table) << name;
    EXPECT_EQ(write_table_csv(c.table, runs[0].values, c.formats), text) << name;
    // Rows are the line ends less the header. Each float takes one row for two registers, so
    // holding and coils have 65536 rows and inputs 65536 - 8192 = 57344.
    const auto rows = std::count(text.begin(), text.end(), '\n') - 1;
    EXPECT_EQ(rows, TABLE_ADDRESSES - static_cast<std::int64_t>(c.formats.size())) << name;
  }
}

// A known format that cannot be used falls back to plain u16 rows, and the text written must still
// read back without fault.
TEST(TableCsv, KnownFormatsThatDoNotFitArePassedOver) {
  struct Case {
    std::string_view name;
    Table table;
    std::vector<int> values;
    std::vector<KnownFormat> formats;
    std::string text;
  };
  // A u32 at 2 of three registers runs past the end. A u32 at 1 would overlap the one at 0, which
  // is kept and reads 1. Names that are no format or order are dropped, and others match in any
  // case and are written as u32 and CDAB. A NaN with a payload goes out as its registers 32704 and
  // 1. An ascii register with a zero high byte stays a number, while 0x4100 is A. Values keep
  // their low 16 bits, so -1 is 65535 and 0x12345 is 9029. A coil of 5 is written as 1.
  const std::vector<Case> cases{
      {"past the table", Table::holding, {1, 2, 3}, {{2, "u32", "ABCD"}}, "address,value\r\n0,1\r\n1,2\r\n2,3\r\n"},
      {"onto an earlier one", Table::holding, {0, 1, 0, 2}, {{0, "u32", "ABCD"}, {1, "u32", "ABCD"}},
       "address,value,format\r\n0,1,u32\r\n2,0,\r\n3,2,\r\n"},
      {"a format that is none, an order that is none", Table::holding, {1, 2},
       {{0, "float", "ABCD"}, {0, "u32", "ZZ"}}, "address,value\r\n0,1\r\n1,2\r\n"},
      {"names in any case", Table::holding, {2, 1}, {{0, "U32", "cdab"}},
       "address,value,format,order\r\n0,65538,u32,CDAB\r\n"},
      {"a NaN with a payload", Table::holding, {0x7FC0, 0x0001, 0x3FC0, 0x0000}, {{0, "f32", "ABCD"}, {2, "f32", "ABCD"}},
       "address,value,format\r\n0,32704,\r\n1,1,\r\n2,1.5,f32\r\n"},
      {"ascii of an unprintable byte", Table::holding, {0x0041, 0x4100}, {{0, "ascii", "ABCD"}, {1, "ascii", "ABCD"}},
       "address,value,format\r\n0,65,\r\n1,A,ascii\r\n"},
      {"registers keep their low 16 bits", Table::holding, {-1, 0x12345}, {}, "address,value\r\n0,65535\r\n1,9029\r\n"},
      {"bits take no formats", Table::coils, {0, 5}, {{0, "u32", "ABCD"}}, "address,value\r\n0,0\r\n1,1\r\n"},
      {"an empty table", Table::holding, {}, {{0, "u32", "ABCD"}}, "address,value\r\n"},
  };
  for (const Case& c : cases) {
    const std::string text = write_table_csv(c.table, c.values, c.formats);
    EXPECT_EQ(text, c.text) << c.name;
    // The written text must be accepted on reading, even where formats were passed over.
    try {
      read_table_csv(c.table, text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(TableCsv, ATypedFileExportsToOneFormThatStays) {
  // A hand-typed file: a byte-order mark, a comment, semicolons, shuffled and capitalised columns,
  // a hex address, a decimal comma, a lowercase order and an empty format cell, which means u16.
  const std::string typed =
      "\xEF\xBB\xBF# pump skid\r\nFormat;Value;Address;Order\r\n"
      "f32;21,5;0x0;cdab\r\n;7;2;\r\nS16;-3;3;\r\nascii;\" A\";4;\r\n";
  const std::vector<KnownFormat> formats{{0, "f32", "CDAB"}, {3, "s16", "ABCD"}, {4, "ascii", "ABCD"}};
  const auto runs = read_table_csv(Table::holding, typed);
  // 21.5 as f32 is 0x41AC0000, which CDAB stores as 0 then 0x41AC (16812); -3 as s16 is 65533; "
  // A" as ascii is 0x2041 (8257).
  EXPECT_EQ(summary(runs), (std::vector<std::string>{"holding 0: 0 16812 7 65533 8257"}));
  // Written back with the formats, the file takes the canonical form: commas, CR LF, columns in
  // their standard order, an upper-case order name, and an order cell filled only for the float.
  // Writing what that form reads gives it again unchanged.
  const std::string first = write_table_csv(Table::holding, table_of(runs), formats);
  EXPECT_EQ(first,
            "address,value,format,order\r\n0,21.5,f32,CDAB\r\n2,7,,\r\n3,-3,s16,\r\n4,\" A\",ascii,\r\n");
  EXPECT_EQ(write_table_csv(Table::holding, table_of(read_table_csv(Table::holding, first)), formats), first);
}

TEST(TableCsv, AMapGivesTheFormatsOfItsTable) {
  maps::DeviceMap map{"pump", {}};
  const auto point = [&map](std::string name, Table table, std::int64_t address, std::string format,
                            std::string order) {
    maps::Point p;
    p.name = std::move(name);
    p.table = table;
    p.address = address;
    p.format = std::move(format);
    p.order = std::move(order);
    map.points.push_back(p);
  };
  point("flow", Table::holding, 2, "f32", "CDAB");
  point("level", Table::inputs, 0, "u32", "ABCD");
  point("mode", Table::holding, 0, "s16", "ABCD");
  point("run", Table::coils, 0, "bool", "ABCD");
  // known_formats keeps only the points of the table asked for, in the map's order rather than by
  // address: flow at 2 comes before mode at 0.
  const auto formats = known_formats(map, Table::holding);
  ASSERT_EQ(formats.size(), 2U);
  EXPECT_EQ(formats[0].address, 2);
  EXPECT_EQ(formats[0].format, "f32");
  EXPECT_EQ(formats[0].order, "CDAB");
  EXPECT_EQ(formats[1].format, "s16");
  const std::vector<int> holding{0xFFFF, 5, 0x0000, 0x3FC0};
  // Rows go out by address whatever the order of the formats: 0xFFFF as s16 is -1, and 0x0000
  // 0x3FC0 in CDAB is 0x3FC00000, the f32 1.5.
  EXPECT_EQ(write_table_csv(Table::holding, holding, formats),
            "address,value,format,order\r\n0,-1,s16,\r\n1,5,,\r\n2,1.5,f32,CDAB\r\n");
  // The bool point on the coils gives no format column, since bits take no format.
  EXPECT_EQ(write_table_csv(Table::coils, std::vector<int>{1}, known_formats(map, Table::coils)),
            "address,value\r\n0,1\r\n");
}

TEST(TableCsv, HostileTextGivesFaultsAndNothingElse) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string message;
  };
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("address,value\r\n0,1\r\n")) utf16 += std::string(1, c) + '\0';
  std::string utf16_bare = utf16.substr(2);
  // The NUL case passes its length, 15 + 5 + 6 = 26 bytes, because the literal would otherwise end
  // at its zero byte. Long cells are quoted in messages by their first 200 characters and an
  // ellipsis. The last case is one byte over TABLE_CSV_MAX_BYTES.
  const std::vector<Case> cases{
      {"empty", "", "The file is empty: a table's CSV starts with a header row naming its columns, such as "
                    "address,value,format."},
      {"a byte-order mark alone", "\xEF\xBB\xBF", "The file is empty: a table's CSV starts with a header row naming "
                                                  "its columns, such as address,value,format."},
      {"blank lines and comments only", "\r\n# nothing\r\n , \r\n\r\n",
       "The file is empty: a table's CSV starts with a header row naming its columns, such as address,value,format."},
      {"not UTF-8", "address,value\n0,1\n1,t\xE9st\n", "Line 3 is not UTF-8 text: save the file as CSV UTF-8 and "
                                                      "import it again."},
      {"UTF-16 with its mark", utf16, "Line 1 is not UTF-8 text: save the file as CSV UTF-8 and import it again."},
      {"UTF-16 without its mark", utf16_bare,
       "Line 1 holds a NUL character, which text never does (a file saved as UTF-16 is full of them): save the file "
       "as CSV UTF-8 and import it again."},
      {"a NUL in a cell", std::string("address,value\r\n0,1\r\n1,2\0\r\n", 26),
       "Line 3 holds a NUL character, which text never does (a file saved as UTF-16 is full of them): save the file "
       "as CSV UTF-8 and import it again."},
      {"a lone quote", "address,value\n\"\n", "Line 2: a quoted cell is not closed: the file ends inside it."},
      {"a quote in a bare cell", "address,value\n0,1\"2\n",
       "Line 2: a double quote stands where it cannot: a cell with quotes in it is put in quotes whole, each of its "
       "own quotes doubled (\"\")."},
      {"a 10 MB line", "address,value\r\n0," + std::string(10 * 1024 * 1024, '7') + "\r\n",
       "Line 2, value: '" + std::string(200, '7') + "\u2026' is outside what u16 holds: 0 to 65535."},
      {"a 10 MB cell of letters", "address,value\n0,\"" + std::string(10 * 1024 * 1024, 'a') + "\"\n",
       "Line 2, value: '" + std::string(200, 'a') + "\u2026' is not a number."},
      {"a 10 MB header", std::string(10 * 1024 * 1024, 'b') + "\n0,1\n",
       "Line 1: this row names none of the columns address, value, format, order: a table's file starts with a "
       "header row such as address,value,format."},
      {"too long", std::string(TABLE_CSV_MAX_BYTES + 1, '1'), "The file is larger than 16 MB, the most a table's CSV "
                                                             "may hold."},
  };
  for (const Case& c : cases) {
    // Each text must be refused with exactly one fault, raised either as TableFaults or as
    // BadInput with the same message.
    try {
      const auto runs = read_table_csv(Table::holding, c.text);
      ADD_FAILURE() << c.name << " was taken: " << runs.size() << " runs";
    } catch (const TableFaults& e) {
      ASSERT_FALSE(e.faults().empty()) << c.name;
      EXPECT_EQ(e.faults().front().message, c.message) << c.name;
      EXPECT_EQ(e.total(), 1U) << c.name;
    } catch (const BadInput& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolvane::plant
