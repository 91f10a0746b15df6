/*
 * Pulls the rejected parameter, the error code and the message out of a provider's error body, and
 * makes free text fit to be shown by masking identifiers and bounding its length. The entry points
 * that take a body parse it, pick the place to look by the dialect's name, and put what they find
 * through a strict filter: paths through valid_parameter_path, codes through bounded_code,
 * messages through sanitized_detail. That last one passes the text on to bounded_masked_line,
 * which masks word by word through append_masked_word. Nothing is kept between calls, and what is
 * missing, malformed or of an unknown dialect ends as an empty result, not an error. Found text is
 * copied into strings before the parsed document goes away.
 */
#include "failures/param_attribution.hpp"

#include "failures/error_envelope.hpp"
#include "failures/rejection_shapes.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace qvn::param_attribution {
namespace {

namespace bj = boost::json;

// Both ends are inclusive, so a single character has equal ends, as in {0xAA, 0xAA}. The table
// below must stay sorted and free of overlaps, because alphanumeric() searches it by halving.
struct Range {
    char32_t first;
    char32_t last;
};

// Alphabetic or Numeric (general category N) scalars, Unicode 14.0.
constexpr Range kAlphanumeric[] = {
    {0x30, 0x39}, {0x41, 0x5A}, {0x61, 0x7A}, {0xAA, 0xAA}, {0xB2, 0xB3}, {0xB5, 0xB5},
    {0xB9, 0xBA}, {0xBC, 0xBE}, {0xC0, 0xD6}, {0xD8, 0xF6}, {0xF8, 0x2C1}, {0x2C6, 0x2D1},
    {0x2E0, 0x2E4}, {0x2EC, 0x2EC}, {0x2EE, 0x2EE}, {0x345, 0x345}, {0x370, 0x374}, {0x376, 0x377},
    {0x37A, 0x37D}, {0x37F, 0x37F}, {0x386, 0x386}, {0x388, 0x38A}, {0x38C, 0x38C}, {0x38E, 0x3A1},
    {0x3A3, 0x3F5}, {0x3F7, 0x481}, {0x48A, 0x52F}, {0x531, 0x556}, {0x559, 0x559}, {0x560, 0x588},
    {0x5B0, 0x5BD}, {0x5BF, 0x5BF}, {0x5C1, 0x5C2}, {0x5C4, 0x5C5}, {0x5C7, 0x5C7}, {0x5D0, 0x5EA},
    {0x5EF, 0x5F2}, {0x610, 0x61A}, {0x620, 0x657}, {0x659, 0x669}, {0x66E, 0x6D3}, {0x6D5, 0x6DC},
    {0x6E1, 0x6E8}, {0x6ED, 0x6FC}, {0x6FF, 0x6FF}, {0x710, 0x73F}, {0x74D, 0x7B1}, {0x7C0, 0x7EA},
    {0x7F4, 0x7F5}, {0x7FA, 0x7FA}, {0x800, 0x817}, {0x81A, 0x82C}, {0x840, 0x858}, {0x860, 0x86A},
    {0x870, 0x887}, {0x889, 0x88E}, {0x8A0, 0x8C9}, {0x8D4, 0x8DF}, {0x8E3, 0x8E9}, {0x8F0, 0x93B},
    {0x93D, 0x94C}, {0x94E, 0x950}, {0x955, 0x963}, {0x966, 0x96F}, {0x971, 0x983}, {0x985, 0x98C},
    {0x98F, 0x990}, {0x993, 0x9A8}, {0x9AA, 0x9B0}, {0x9B2, 0x9B2}, {0x9B6, 0x9B9}, {0x9BD, 0x9C4},
    {0x9C7, 0x9C8}, {0x9CB, 0x9CC}, {0x9CE, 0x9CE}, {0x9D7, 0x9D7}, {0x9DC, 0x9DD}, {0x9DF, 0x9E3},
    {0x9E6, 0x9F1}, {0x9F4, 0x9F9}, {0x9FC, 0x9FC}, {0xA01, 0xA03}, {0xA05, 0xA0A}, {0xA0F, 0xA10},
    {0xA13, 0xA28}, {0xA2A, 0xA30}, {0xA32, 0xA33}, {0xA35, 0xA36}, {0xA38, 0xA39}, {0xA3E, 0xA42},
    {0xA47, 0xA48}, {0xA4B, 0xA4C}, {0xA51, 0xA51}, {0xA59, 0xA5C}, {0xA5E, 0xA5E}, {0xA66, 0xA75},
    {0xA81, 0xA83}, {0xA85, 0xA8D}, {0xA8F, 0xA91}, {0xA93, 0xAA8}, {0xAAA, 0xAB0}, {0xAB2, 0xAB3},
    {0xAB5, 0xAB9}, {0xABD, 0xAC5}, {0xAC7, 0xAC9}, {0xACB, 0xACC}, {0xAD0, 0xAD0}, {0xAE0, 0xAE3},
    {0xAE6, 0xAEF}, {0xAF9, 0xAFC}, {0xB01, 0xB03}, {0xB05, 0xB0C}, {0xB0F, 0xB10}, {0xB13, 0xB28},
    {0xB2A, 0xB30}, {0xB32, 0xB33}, {0xB35, 0xB39}, {0xB3D, 0xB44}, {0xB47, 0xB48}, {0xB4B, 0xB4C},
    {0xB56, 0xB57}, {0xB5C, 0xB5D}, {0xB5F, 0xB63}, {0xB66, 0xB6F}, {0xB71, 0xB77}, {0xB82, 0xB83},
    {0xB85, 0xB8A}, {0xB8E, 0xB90}, {0xB92, 0xB95}, {0xB99, 0xB9A}, {0xB9C, 0xB9C}, {0xB9E, 0xB9F},
    {0xBA3, 0xBA4}, {0xBA8, 0xBAA}, {0xBAE, 0xBB9}, {0xBBE, 0xBC2}, {0xBC6, 0xBC8}, {0xBCA, 0xBCC},
    {0xBD0, 0xBD0}, {0xBD7, 0xBD7}, {0xBE6, 0xBF2}, {0xC00, 0xC03}, {0xC05, 0xC0C}, {0xC0E, 0xC10},
    {0xC12, 0xC28}, {0xC2A, 0xC39}, {0xC3D, 0xC44}, {0xC46, 0xC48}, {0xC4A, 0xC4C}, {0xC55, 0xC56},
    {0xC58, 0xC5A}, {0xC5D, 0xC5D}, {0xC60, 0xC63}, {0xC66, 0xC6F}, {0xC78, 0xC7E}, {0xC80, 0xC83},
    {0xC85, 0xC8C}, {0xC8E, 0xC90}, {0xC92, 0xCA8}, {0xCAA, 0xCB3}, {0xCB5, 0xCB9}, {0xCBD, 0xCC4},
    {0xCC6, 0xCC8}, {0xCCA, 0xCCC}, {0xCD5, 0xCD6}, {0xCDD, 0xCDE}, {0xCE0, 0xCE3}, {0xCE6, 0xCEF},
    {0xCF1, 0xCF2}, {0xD00, 0xD0C}, {0xD0E, 0xD10}, {0xD12, 0xD3A}, {0xD3D, 0xD44}, {0xD46, 0xD48},
    {0xD4A, 0xD4C}, {0xD4E, 0xD4E}, {0xD54, 0xD63}, {0xD66, 0xD78}, {0xD7A, 0xD7F}, {0xD81, 0xD83},
    {0xD85, 0xD96}, {0xD9A, 0xDB1}, {0xDB3, 0xDBB}, {0xDBD, 0xDBD}, {0xDC0, 0xDC6}, {0xDCF, 0xDD4},
    {0xDD6, 0xDD6}, {0xDD8, 0xDDF}, {0xDE6, 0xDEF}, {0xDF2, 0xDF3}, {0xE01, 0xE3A}, {0xE40, 0xE46},
    {0xE4D, 0xE4D}, {0xE50, 0xE59}, {0xE81, 0xE82}, {0xE84, 0xE84}, {0xE86, 0xE8A}, {0xE8C, 0xEA3},
    {0xEA5, 0xEA5}, {0xEA7, 0xEB9}, {0xEBB, 0xEBD}, {0xEC0, 0xEC4}, {0xEC6, 0xEC6}, {0xECD, 0xECD},
    {0xED0, 0xED9}, {0xEDC, 0xEDF}, {0xF00, 0xF00}, {0xF20, 0xF33}, {0xF40, 0xF47}, {0xF49, 0xF6C},
    {0xF71, 0xF81}, {0xF88, 0xF97}, {0xF99, 0xFBC}, {0x1000, 0x1036}, {0x1038, 0x1038}, {0x103B, 0x1049},
    {0x1050, 0x109D}, {0x10A0, 0x10C5}, {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x10FA}, {0x10FC, 0x1248},
    {0x124A, 0x124D}, {0x1250, 0x1256}, {0x1258, 0x1258}, {0x125A, 0x125D}, {0x1260, 0x1288}, {0x128A, 0x128D},
    {0x1290, 0x12B0}, {0x12B2, 0x12B5}, {0x12B8, 0x12BE}, {0x12C0, 0x12C0}, {0x12C2, 0x12C5}, {0x12C8, 0x12D6},
    {0x12D8, 0x1310}, {0x1312, 0x1315}, {0x1318, 0x135A}, {0x1369, 0x137C}, {0x1380, 0x138F}, {0x13A0, 0x13F5},
    {0x13F8, 0x13FD}, {0x1401, 0x166C}, {0x166F, 0x167F}, {0x1681, 0x169A}, {0x16A0, 0x16EA}, {0x16EE, 0x16F8},
    {0x1700, 0x1713}, {0x171F, 0x1733}, {0x1740, 0x1753}, {0x1760, 0x176C}, {0x176E, 0x1770}, {0x1772, 0x1773},
    {0x1780, 0x17B3}, {0x17B6, 0x17C8}, {0x17D7, 0x17D7}, {0x17DC, 0x17DC}, {0x17E0, 0x17E9}, {0x17F0, 0x17F9},
    {0x1810, 0x1819}, {0x1820, 0x1878}, {0x1880, 0x18AA}, {0x18B0, 0x18F5}, {0x1900, 0x191E}, {0x1920, 0x192B},
    {0x1930, 0x1938}, {0x1946, 0x196D}, {0x1970, 0x1974}, {0x1980, 0x19AB}, {0x19B0, 0x19C9}, {0x19D0, 0x19DA},
    {0x1A00, 0x1A1B}, {0x1A20, 0x1A5E}, {0x1A61, 0x1A74}, {0x1A80, 0x1A89}, {0x1A90, 0x1A99}, {0x1AA7, 0x1AA7},
    {0x1ABF, 0x1AC0}, {0x1ACC, 0x1ACE}, {0x1B00, 0x1B33}, {0x1B35, 0x1B43}, {0x1B45, 0x1B4C}, {0x1B50, 0x1B59},
    {0x1B80, 0x1BA9}, {0x1BAC, 0x1BE5}, {0x1BE7, 0x1BF1}, {0x1C00, 0x1C36}, {0x1C40, 0x1C49}, {0x1C4D, 0x1C7D},
    {0x1C80, 0x1C88}, {0x1C90, 0x1CBA}, {0x1CBD, 0x1CBF}, {0x1CE9, 0x1CEC}, {0x1CEE, 0x1CF3}, {0x1CF5, 0x1CF6},
    {0x1CFA, 0x1CFA}, {0x1D00, 0x1DBF}, {0x1DE7, 0x1DF4}, {0x1E00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45},
    {0x1F48, 0x1F4D}, {0x1F50, 0x1F57}, {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D},
    {0x1F80, 0x1FB4}, {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3},
    {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x2070, 0x2071}, {0x2074, 0x2079},
    {0x207F, 0x2089}, {0x2090, 0x209C}, {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113}, {0x2115, 0x2115},
    {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128}, {0x212A, 0x212D}, {0x212F, 0x2139},
    {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E}, {0x2150, 0x2189}, {0x2460, 0x249B}, {0x24B6, 0x24FF},
    {0x2776, 0x2793}, {0x2C00, 0x2CE4}, {0x2CEB, 0x2CEE}, {0x2CF2, 0x2CF3}, {0x2CFD, 0x2CFD}, {0x2D00, 0x2D25},
    {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D}, {0x2D30, 0x2D67}, {0x2D6F, 0x2D6F}, {0x2D80, 0x2D96}, {0x2DA0, 0x2DA6},
    {0x2DA8, 0x2DAE}, {0x2DB0, 0x2DB6}, {0x2DB8, 0x2DBE}, {0x2DC0, 0x2DC6}, {0x2DC8, 0x2DCE}, {0x2DD0, 0x2DD6},
    {0x2DD8, 0x2DDE}, {0x2DE0, 0x2DFF}, {0x2E2F, 0x2E2F}, {0x3005, 0x3007}, {0x3021, 0x3029}, {0x3031, 0x3035},
    {0x3038, 0x303C}, {0x3041, 0x3096}, {0x309D, 0x309F}, {0x30A1, 0x30FA}, {0x30FC, 0x30FF}, {0x3105, 0x312F},
    {0x3131, 0x318E}, {0x3192, 0x3195}, {0x31A0, 0x31BF}, {0x31F0, 0x31FF}, {0x3220, 0x3229}, {0x3248, 0x324F},
    {0x3251, 0x325F}, {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0x3400, 0x4DBF}, {0x4E00, 0xA48C}, {0xA4D0, 0xA4FD},
    {0xA500, 0xA60C}, {0xA610, 0xA62B}, {0xA640, 0xA66E}, {0xA674, 0xA67B}, {0xA67F, 0xA6EF}, {0xA717, 0xA71F},
    {0xA722, 0xA788}, {0xA78B, 0xA7CA}, {0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3}, {0xA7D5, 0xA7D9}, {0xA7F2, 0xA805},
    {0xA807, 0xA827}, {0xA830, 0xA835}, {0xA840, 0xA873}, {0xA880, 0xA8C3}, {0xA8C5, 0xA8C5}, {0xA8D0, 0xA8D9},
    {0xA8F2, 0xA8F7}, {0xA8FB, 0xA8FB}, {0xA8FD, 0xA92A}, {0xA930, 0xA952}, {0xA960, 0xA97C}, {0xA980, 0xA9B2},
    {0xA9B4, 0xA9BF}, {0xA9CF, 0xA9D9}, {0xA9E0, 0xA9FE}, {0xAA00, 0xAA36}, {0xAA40, 0xAA4D}, {0xAA50, 0xAA59},
    {0xAA60, 0xAA76}, {0xAA7A, 0xAABE}, {0xAAC0, 0xAAC0}, {0xAAC2, 0xAAC2}, {0xAADB, 0xAADD}, {0xAAE0, 0xAAEF},
    {0xAAF2, 0xAAF5}, {0xAB01, 0xAB06}, {0xAB09, 0xAB0E}, {0xAB11, 0xAB16}, {0xAB20, 0xAB26}, {0xAB28, 0xAB2E},
    {0xAB30, 0xAB5A}, {0xAB5C, 0xAB69}, {0xAB70, 0xABEA}, {0xABF0, 0xABF9}, {0xAC00, 0xD7A3}, {0xD7B0, 0xD7C6},
    {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D}, {0xFA70, 0xFAD9}, {0xFB00, 0xFB06}, {0xFB13, 0xFB17}, {0xFB1D, 0xFB28},
    {0xFB2A, 0xFB36}, {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBB1},
    {0xFBD3, 0xFD3D}, {0xFD50, 0xFD8F}, {0xFD92, 0xFDC7}, {0xFDF0, 0xFDFB}, {0xFE70, 0xFE74}, {0xFE76, 0xFEFC},
    {0xFF10, 0xFF19}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFBE}, {0xFFC2, 0xFFC7}, {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC}, {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A}, {0x1003C, 0x1003D},
    {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA}, {0x10107, 0x10133}, {0x10140, 0x10178}, {0x1018A, 0x1018B},
    {0x10280, 0x1029C}, {0x102A0, 0x102D0}, {0x102E1, 0x102FB}, {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A},
    {0x10380, 0x1039D}, {0x103A0, 0x103C3}, {0x103C8, 0x103CF}, {0x103D1, 0x103D5}, {0x10400, 0x1049D}, {0x104A0, 0x104A9},
    {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563}, {0x10570, 0x1057A}, {0x1057C, 0x1058A},
    {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9}, {0x105BB, 0x105BC},
    {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
    {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855},
    {0x10858, 0x10876}, {0x10879, 0x1089E}, {0x108A7, 0x108AF}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5}, {0x108FB, 0x1091B},
    {0x10920, 0x10939}, {0x10980, 0x109B7}, {0x109BC, 0x109CF}, {0x109D2, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A13},
    {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A40, 0x10A48}, {0x10A60, 0x10A7E}, {0x10A80, 0x10A9F}, {0x10AC0, 0x10AC7},
    {0x10AC9, 0x10AE4}, {0x10AEB, 0x10AEF}, {0x10B00, 0x10B35}, {0x10B40, 0x10B55}, {0x10B58, 0x10B72}, {0x10B78, 0x10B91},
    {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39},
    {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAC}, {0x10EB0, 0x10EB1}, {0x10F00, 0x10F27}, {0x10F30, 0x10F45},
    {0x10F51, 0x10F54}, {0x10F70, 0x10F81}, {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6}, {0x11000, 0x11045}, {0x11052, 0x1106F},
    {0x11071, 0x11075}, {0x11082, 0x110B8}, {0x110C2, 0x110C2}, {0x110D0, 0x110E8}, {0x110F0, 0x110F9}, {0x11100, 0x11132},
    {0x11136, 0x1113F}, {0x11144, 0x11147}, {0x11150, 0x11172}, {0x11176, 0x11176}, {0x11180, 0x111BF}, {0x111C1, 0x111C4},
    {0x111CE, 0x111DA}, {0x111DC, 0x111DC}, {0x111E1, 0x111F4}, {0x11200, 0x11211}, {0x11213, 0x11234}, {0x11237, 0x11237},
    {0x1123E, 0x1123E}, {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A8},
    {0x112B0, 0x112E8}, {0x112F0, 0x112F9}, {0x11300, 0x11303}, {0x11305, 0x1130C}, {0x1130F, 0x11310}, {0x11313, 0x11328},
    {0x1132A, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133D, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134C},
    {0x11350, 0x11350}, {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11400, 0x11441}, {0x11443, 0x11445}, {0x11447, 0x1144A},
    {0x11450, 0x11459}, {0x1145F, 0x11461}, {0x11480, 0x114C1}, {0x114C4, 0x114C5}, {0x114C7, 0x114C7}, {0x114D0, 0x114D9},
    {0x11580, 0x115B5}, {0x115B8, 0x115BE}, {0x115D8, 0x115DD}, {0x11600, 0x1163E}, {0x11640, 0x11640}, {0x11644, 0x11644},
    {0x11650, 0x11659}, {0x11680, 0x116B5}, {0x116B8, 0x116B8}, {0x116C0, 0x116C9}, {0x11700, 0x1171A}, {0x1171D, 0x1172A},
    {0x11730, 0x1173B}, {0x11740, 0x11746}, {0x11800, 0x11838}, {0x118A0, 0x118F2}, {0x118FF, 0x11906}, {0x11909, 0x11909},
    {0x1190C, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x1193C}, {0x1193F, 0x11942},
    {0x11950, 0x11959}, {0x119A0, 0x119A7}, {0x119AA, 0x119D7}, {0x119DA, 0x119DF}, {0x119E1, 0x119E1}, {0x119E3, 0x119E4},
    {0x11A00, 0x11A32}, {0x11A35, 0x11A3E}, {0x11A50, 0x11A97}, {0x11A9D, 0x11A9D}, {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08},
    {0x11C0A, 0x11C36}, {0x11C38, 0x11C3E}, {0x11C40, 0x11C40}, {0x11C50, 0x11C6C}, {0x11C72, 0x11C8F}, {0x11C92, 0x11CA7},
    {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06}, {0x11D08, 0x11D09}, {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D},
    {0x11D3F, 0x11D41}, {0x11D43, 0x11D43}, {0x11D46, 0x11D47}, {0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68},
    {0x11D6A, 0x11D8E}, {0x11D90, 0x11D91}, {0x11D93, 0x11D96}, {0x11D98, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF6},
    {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FD4}, {0x12000, 0x12399}, {0x12400, 0x1246E}, {0x12480, 0x12543}, {0x12F90, 0x12FF0},
    {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E}, {0x16A60, 0x16A69}, {0x16A70, 0x16ABE},
    {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16B00, 0x16B2F}, {0x16B40, 0x16B43}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61},
    {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F}, {0x16E40, 0x16E96}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F},
    {0x16FE0, 0x16FE1}, {0x16FE3, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B150, 0x1B152}, {0x1B164, 0x1B167},
    {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1BC9E, 0x1BC9E},
    {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2},
    {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505},
    {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544},
    {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D6C0}, {0x1D6C2, 0x1D6DA}, {0x1D6DC, 0x1D6FA},
    {0x1D6FC, 0x1D714}, {0x1D716, 0x1D734}, {0x1D736, 0x1D74E}, {0x1D750, 0x1D76E}, {0x1D770, 0x1D788}, {0x1D78A, 0x1D7A8},
    {0x1D7AA, 0x1D7C2}, {0x1D7C4, 0x1D7CB}, {0x1D7CE, 0x1D7FF}, {0x1DF00, 0x1DF1E}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018},
    {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E100, 0x1E12C}, {0x1E137, 0x1E13D}, {0x1E140, 0x1E149},
    {0x1E14E, 0x1E14E}, {0x1E290, 0x1E2AD}, {0x1E2C0, 0x1E2EB}, {0x1E2F0, 0x1E2F9}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB},
    {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8CF}, {0x1E900, 0x1E943}, {0x1E947, 0x1E947},
    {0x1E94B, 0x1E94B}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D},
    {0x1ED2F, 0x1ED3D}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27},
    {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47},
    {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57},
    {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64},
    {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89},
    {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1F100, 0x1F10C}, {0x1F130, 0x1F149},
    {0x1F150, 0x1F169}, {0x1F170, 0x1F189}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
};

bool alphanumeric(char32_t c) {
    // Answers the common case without a search; it must agree with the table's first three ranges.
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const Range* end = std::end(kAlphanumeric);
    // Finds the first range that starts after c, so the range just before it is the one candidate.
    // For U+00E9 the search stops at {0xF8, 0x2C1}, and the range before, {0xD8, 0xF6}, contains
    // it. For U+00D7 the range before ends at 0xD6, so the answer is no.
    const Range* it = std::upper_bound(std::begin(kAlphanumeric), end, c,
                                       [](char32_t value, const Range& range) { return value < range.first; });
    // The test against the beginning guards the step back to the previous range, which would not
    // exist for a value below the whole table.
    return it != std::begin(kAlphanumeric) && c <= (it - 1)->last;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026
// Stands in for a word's core and whatever precedes it; punctuation after the core is kept, so the
// sentence still reads.
constexpr std::string_view kRedacted = "[redacted]";
// Counted in Unicode scalars, not bytes, and includes the ellipsis of a shortened line.
constexpr std::size_t kMaxLineCharacters = 240;

bool valid_utf8(std::string_view text) {
    // The loop has no step of its own: next_scalar moves the index past what it decoded.
    for (std::size_t i = 0; i < text.size();)
        if (!utf8::next_scalar(text, i)) return false;
    return true;
}

// Every byte that does not start a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // The start is remembered because next_scalar moves the index. The loop ends only if it
        // moves on after a bad byte too, so any replacement for that function has to keep this.
        std::size_t at = i;
        if (utf8::next_scalar(text, i)) {
            out.append(text.substr(at, i - at));
        } else {
            // One bad byte grows into three, so the result can outgrow the space reserved above.
            out.append(kReplacement);
        }
    }
    return out;
}

// Counts the bytes that aren't continuation bytes (binary 10xxxxxx): U+00E9 is C3 A9, of which C3
// counts and A9 doesn't. The number is right only for valid UTF-8, which callers must ensure.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// Byte length of the first `n` scalars of valid UTF-8.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    // A text shorter than n scalars yields its full size, so the result can be used as a length
    // without a further check.
    for (std::size_t k = 0; k < n && i < text.size(); ++k) utf8::next_scalar(text, i);
    return i;
}

// Done by hand to be independent of the locale and to avoid std::tolower, which is undefined for
// negative char values. Bytes above 0x7F pass unchanged, so multi-byte characters survive.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; accented letters that differ in case count as different.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The alphabet of a path segment, also used for error codes and for recognising plain words while
// masking. Widening it therefore loosens the first two filters and makes the identifier mask reach
// more words.
bool segment_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '_'; }

// The two dialects whose errors are read through openai_family_envelope. The names are compared
// exactly, case included.
bool openai_family(std::string_view dialect) {
    return dialect == "openai_responses" || dialect == "openai_compatible";
}

// Borrows the characters: the view is good only while the JSON string exists and stays unchanged.
std::string_view view(const bj::string& s) { return std::string_view(s.data(), s.size()); }

// Folds three misses into one null: the value is no object, the key is absent, or the member has
// another type. Callers can then walk a body of unknown shape with a single test per level.
const bj::object* object_member(const bj::value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const bj::value* v = value.get_object().if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

const bj::string* string_member(const bj::object& object, std::string_view key) {
    // A member that is JSON null or a number also gives a null pointer, the same as a missing one.
    const bj::value* v = object.if_contains(key);
    return v && v->is_string() ? &v->get_string() : nullptr;
}

// The "message" text of the body's "error" object.
std::optional<std::string_view> nested_message(const bj::value& document) {
    // The result is a view into the document, so callers copy it before the document is destroyed.
    const bj::object* error = object_member(document, "error");
    if (!error) return std::nullopt;
    const bj::string* message = string_member(*error, "message");
    if (!message) return std::nullopt;
    return view(*message);
}

// A number as its decimal text, a non-empty string unchanged.
std::optional<std::string> code_text(const bj::value* value) { return error_envelope::token(value); }

std::optional<std::string> bounded_code(std::optional<std::string> code) {
    // A code beyond 64 bytes is dropped, not cut, since a shortened code would be a different
    // code.
    if (!code || code->empty() || code->size() > 64) return std::nullopt;
    for (char c : *code)
        if (!(segment_char(c) || c == '.')) return std::nullopt;
    return code;
}

std::optional<std::string> path_candidate(std::optional<std::string> candidate) {
    // Lets callers hand over a guess taken from prose: what doesn't have the shape of a parameter
    // path turns into no answer.
    if (!candidate || !valid_parameter_path(*candidate)) return std::nullopt;
    return candidate;
}

// The BadRequest field violation of a Gemini error, else the "* field: …" message form.
std::optional<std::string> gemini_field(const bj::value& document) {
    const bj::object* error = object_member(document, "error");
    if (!error) return std::nullopt;
    if (const bj::value* details = error->if_contains("details"); details && details->is_array()) {
        for (const bj::value& detail : details->get_array()) {
            // Entries of the wrong shape are skipped, not fatal, so a usable violation further on
            // is still found.
            if (!detail.is_object()) continue;
            const bj::string* type = string_member(detail.get_object(), "@type");
            // The type name comes at the end of a type URL, so only the ending is compared and the
            // prefix doesn't matter.
            if (!type || !view(*type).ends_with("google.rpc.BadRequest")) continue;
            const bj::value* violations = detail.get_object().if_contains("fieldViolations");
            if (!violations || !violations->is_array()) continue;
            for (const bj::value& violation : violations->get_array()) {
                if (!violation.is_object()) continue;
                // The first violation with a string field wins and later ones aren't read. Its
                // path is checked by the caller, not here.
                if (const bj::string* field = string_member(violation.get_object(), "field"))
                    return std::string(view(*field));
            }
        }
    }
    // Reached when the details held no usable field. From "* contents[0].role: must be set" the
    // two leading characters go, the cut falls at the first ": ", and "contents[0].role" remains.
    const bj::string* message = string_member(*error, "message");
    if (!message || !view(*message).starts_with("* ")) return std::nullopt;
    std::string_view rest = view(*message).substr(2);
    std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, colon));
}

// Tab is left out on purpose, as sanitized_detail turns it into a space. Line breaks, other
// control characters and the Unicode spaces are refused: words are split at the plain space alone,
// so another kind of space would glue two words into one for the masker.
bool forbidden_in_detail(char32_t c) {
    return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool dotted_quad(std::string_view core) {
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = core.find('.', start);
        std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), ascii_digit)) return false;
        ++parts;
        // The last part has no dot after it; it has been checked and counted by now.
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool keep_listed(std::string_view core, KeepList keep_list) {
    // The whole core has to equal an entry; containing one isn't enough.
    return std::any_of(keep_list.begin(), keep_list.end(),
                       [&](const std::string& entry) { return equal_ignoring_case(core, entry); });
}

// The word itself or its masked form; `word` is valid UTF-8.
void append_masked_word(std::string& out, std::string_view word, KeepList keep_list) {
    // Finds the core, the span from the first to the last alphanumeric character. In
    // "(req_8f3a2b)," the core is "req_8f3a2b" and the trailing part is "),"; the masked form is
    // "[redacted]),", without the opening bracket.
    std::size_t core_start = std::string_view::npos;
    std::size_t core_end = 0;
    for (std::size_t i = 0; i < word.size();) {
        std::size_t at = i;
        auto cp = utf8::next_scalar(word, i);
        if (cp && alphanumeric(*cp)) {
            if (core_start == std::string_view::npos) core_start = at;
            // Moves forward with each alphanumeric character, so punctuation between two of them
            // stays inside the core.
            core_end = i;
        }
    }
    // A word without alphanumeric characters, including the empty word between two spaces, has an
    // empty core. It meets none of the rules that look at the core alone.
    std::string_view core = core_start == std::string_view::npos
                                ? std::string_view()
                                : word.substr(core_start, core_end - core_start);
    // What follows the last alphanumeric character; the whole word when it has none.
    std::string_view trailing = core_start == std::string_view::npos ? word : word.substr(core_end);

    auto mask = [&] {
        out += kRedacted;
        out += trailing;
    };
    // These two marks are looked for in the whole word and before the keep list, so a listed name
    // can't exempt a URL or a mail address.
    if (word.find("://") != std::string_view::npos || word.find('@') != std::string_view::npos) return mask();
    std::string lowered(core);
    for (char& c : lowered) c = ascii_lower(c);
    // Resource names that start with "arn:" are caught in upper case too, because the prefix is
    // compared with the lowered copy.
    if (scalar_count(lowered) > 3 && lowered.starts_with("arn:")) return mask();
    // The size of a UUID in text: 32 digits and 4 hyphens make 36 characters. Where the hyphens
    // stand and whether the rest is hexadecimal isn't checked, so anything of the same size and
    // hyphen count is masked too.
    if (scalar_count(core) == 36 && std::count(core.begin(), core.end(), '-') == 4) return mask();
    // Its place in the order matters: a listed word escapes the address and identifier rules
    // below, but not the rules above. Without an entry, a model name such as "model-7b" would be
    // masked for mixing letters and digits.
    if (keep_listed(core, keep_list)) {
        out += word;
        return;
    }
    if (dotted_quad(core)) return mask();
    // Error texts quote the names and values they complain about, so a word that opens with a
    // quote mark isn't put to the identifier rule.
    bool quoted = !word.empty() && (word.front() == '"' || word.front() == '\'' || word.front() == '`');
    // A core with brackets, dots or other marks isn't plain, which keeps a path such as
    // "messages[0].content" readable although it mixes letters and a digit.
    bool plain = std::all_of(core.begin(), core.end(), segment_char);
    // What is left for masking is an unquoted plain word with both a letter and a digit, such as
    // "req_8f3a2b". Words of letters alone and bare numbers such as "4096" stay.
    if (quoted || !plain || !carries_provider_identifier(core)) {
        out += word;
        return;
    }
    mask();
}

}  // namespace

bool valid_parameter_path(std::string_view text) {
    // Counting bytes is the same as counting characters here, as the characters accepted below are
    // all ASCII.
    if (text.empty() || text.size() > 128) return false;
    // The rule is stricter for the first character than for later segments: "0.role" fails, while
    // "messages.0.role" passes.
    if (!(ascii_letter(text.front()) || text.front() == '_')) return false;
    // Each state names what has just been read. For "tools[12].name" the states run segment, open,
    // digit, digit, close, dot and segment again, and the path is accepted.
    enum class After { segment, dot, open, digit, close } state = After::segment;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        switch (state) {
            case After::segment:
            case After::close:
                if (c == '.') {
                    state = After::dot;
                } else if (c == '[') {
                    state = After::open;
                } else if (state == After::segment && segment_char(c)) {
                    state = After::segment;
                } else {
                    return false;
                }
                break;
            case After::dot:
                if (!segment_char(c)) return false;
                state = After::segment;
                break;
            case After::open:
                // Demands at least one digit, so "a[]" fails; negative indexes and quoted keys
                // fail here as well.
                if (!ascii_digit(c)) return false;
                state = After::digit;
                break;
            case After::digit:
                if (c == ']') {
                    state = After::close;
                } else if (!ascii_digit(c)) {
                    return false;
                }
                break;
        }
    }
    // The text may end after a segment or a closed index. Endings such as "a." or "a[1" are
    // unfinished and rejected.
    return state == After::segment || state == After::close;
}

// From "`max_tokens` must be positive" it takes "max_tokens". The name isn't checked: two
// backticks in a row give an empty string, which path_candidate turns away.
std::optional<std::string> quoted_leading_name(std::string_view text) {
    if (!text.starts_with('`')) return std::nullopt;
    std::size_t close = text.find('`', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(1, close - 1));
}

// A rule of thumb: at least one ASCII digit together with at least one ASCII letter. "req123"
// qualifies; "temperature", "4096" and an empty core don't.
bool carries_provider_identifier(std::string_view core) {
    return std::any_of(core.begin(), core.end(), ascii_digit) && std::any_of(core.begin(), core.end(), ascii_letter);
}

std::optional<std::string> rejected_parameter(std::string_view dialect, std::string_view body) {
    auto document = error_envelope::parse_error_document(body);
    if (!document) return std::nullopt;
    if (openai_family(dialect)) {
        auto envelope = error_envelope::openai_family_envelope(*document);
        if (!envelope) return std::nullopt;
        // An explicit parameter settles the matter. If it isn't a valid path the result is empty,
        // and the message isn't searched for another name.
        if (envelope->param) return path_candidate(envelope->param);
        if (!envelope->message) return std::nullopt;
        std::string_view message = *envelope->message;
        // The two wordings are matched exactly from the start of the message; other phrasings
        // yield no parameter, which avoids guessing from prose.
        constexpr std::string_view kUnrecognized = "Unrecognized request argument supplied: ";
        constexpr std::string_view kUnknown = "Unknown parameter: ";
        // Takes the name after the prefix and strips it from the outside in. "Unknown parameter:
        // 'foo.bar'." leaves "'foo.bar'.", then loses the final dot and after it both quotes. The
        // dot has to go first, as it hides the closing quote.
        std::string_view rest;
        if (message.starts_with(kUnrecognized)) {
            rest = message.substr(kUnrecognized.size());
        } else if (message.starts_with(kUnknown)) {
            rest = message.substr(kUnknown.size());
        } else {
            return std::nullopt;
        }
        while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
        while (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '\'') rest.remove_suffix(1);
        return path_candidate(std::string(rest));
    }
    if (dialect == "anthropic_messages") {
        auto message = nested_message(*document);
        if (!message) return std::nullopt;
        // From "messages.0.content: field required" the part before the colon is a valid path and
        // is returned. From "Invalid value: x" it contains a space, so the search goes on to a
        // name in backticks.
        if (std::size_t colon = message->find(": "); colon != std::string_view::npos) {
            std::string_view head = message->substr(0, colon);
            if (valid_parameter_path(head)) return std::string(head);
        }
        return path_candidate(quoted_leading_name(*message));
    }
    if (dialect == "gemini_generate_content") return path_candidate(gemini_field(*document));
    // Other dialects, "bedrock_converse_stream" among them, have no known place for a parameter.
    return std::nullopt;
}

std::optional<std::string> rejected_code(std::string_view dialect, std::string_view body) {
    auto document = error_envelope::parse_error_document(body);
    if (!document) return std::nullopt;
    if (openai_family(dialect)) {
        auto envelope = error_envelope::openai_family_envelope(*document);
        // Without an envelope there is no code; with one, the code still has to pass the length
        // and character limits.
        return envelope ? bounded_code(envelope->code) : std::nullopt;
    }
    bool anthropic = dialect == "anthropic_messages";
    if (!anthropic && dialect != "gemini_generate_content") return std::nullopt;
    const bj::object* error = object_member(*document, "error");
    if (!error) return std::nullopt;
    // Each dialect has a preferred member and a fallback. A Gemini error with "status"
    // "INVALID_ARGUMENT" and "code" 400 gives the status; without the status it gives "400".
    std::string_view first = anthropic ? "code" : "status";
    std::string_view second = anthropic ? "type" : "code";
    const bj::value* chosen = error->if_contains(first);
    // JSON null counts as absent and leads to the fallback. A preferred member with another
    // unusable value doesn't, and is judged as it is.
    if (!chosen || chosen->is_null()) chosen = error->if_contains(second);
    return bounded_code(code_text(chosen));
}

// Tells codes that say no more than the HTTP status does from those that name a cause. "400" and
// "INVALID_ARGUMENT" are generic, the latter because case is ignored; "model_not_found" is not.
bool generic_error_code(std::string_view code) {
    if (code.empty() || std::all_of(code.begin(), code.end(), ascii_digit)) return true;
    for (std::string_view generic : {"error", "bad_request", "invalid_request", "invalid_argument",
                                     "invalid_request_body", "invalid_request_error"})
        if (equal_ignoring_case(code, generic)) return true;
    return false;
}

bool rejected_model_not_found(std::string_view dialect, std::string_view body) {
    // Turned away before parsing, so other dialects cost nothing here.
    if (!openai_family(dialect)) return false;
    auto document = error_envelope::parse_error_document(body);
    if (!document) return false;
    auto envelope = error_envelope::openai_family_envelope(*document);
    // Judged by the code alone; a message that merely mentions a missing model isn't enough.
    return envelope && envelope->code && equal_ignoring_case(*envelope->code, "model_not_found");
}

std::optional<std::string> error_message_field(std::string_view dialect, const boost::json::value& document) {
    if (dialect == "anthropic_messages" || dialect == "gemini_generate_content") {
        auto message = nested_message(document);
        // Copied out of the document, so the caller may keep the text after the document is gone.
        return message ? std::optional<std::string>(std::string(*message)) : std::nullopt;
    }
    // This dialect carries its message at the top level, not inside an "error" object.
    if (dialect == "bedrock_converse_stream") {
        if (!document.is_object()) return std::nullopt;
        const bj::string* message = string_member(document.get_object(), "message");
        return message ? std::optional<std::string>(std::string(view(*message))) : std::nullopt;
    }
    if (openai_family(dialect)) {
        auto envelope = error_envelope::openai_family_envelope(document);
        if (!envelope || !envelope->message) return std::nullopt;
        return std::string(*envelope->message);
    }
    return std::nullopt;
}

std::optional<std::string> rejected_detail(std::string_view dialect, std::string_view body, KeepList keep_list) {
    // Matters only for bodies that aren't JSON: plain text is accepted for the dialects handled
    // here and dropped for others.
    bool known_shape = openai_family(dialect) || dialect == "anthropic_messages" ||
                       dialect == "gemini_generate_content" || dialect == "bedrock_converse_stream";
    auto document = error_envelope::parse_error_document(body);
    if (!document) {
        if (!known_shape) return std::nullopt;
        std::string_view trimmed = error_envelope::trim_white_space(body);
        // The 512 bytes are measured after trimming. The test for emptiness also has to come
        // before the look at the first character below.
        if (trimmed.empty() || trimmed.size() > 512) return std::nullopt;
        // A body that opens like markup or JSON but couldn't be parsed is a page or a broken
        // document, not a sentence worth passing on.
        if (trimmed.front() == '<' || trimmed.front() == '[' || trimmed.front() == '{') return std::nullopt;
        return sanitized_detail(trimmed, keep_list);
    }
    auto message = error_message_field(dialect, *document);
    // The body was JSON but has no message in the expected place. The raw document isn't used as a
    // substitute.
    if (!message) return std::nullopt;
    // Only in this dialect may the envelope carry a relay's metadata with the message of the
    // provider behind it. When one is found it replaces the outer message; otherwise the outer one
    // stays.
    if (dialect == "openai_compatible") {
        auto envelope = error_envelope::openai_family_envelope(*document);
        if (const bj::value* metadata = envelope ? envelope->relay_metadata() : nullptr) {
            if (auto relayed = rejection_shapes::upstream_relayed_message(*metadata, *message))
                message = std::move(relayed);
        }
    }
    // The relayed text and the outer message take the same way out, so neither skips the masking.
    return sanitized_detail(*message, keep_list);
}

// The strict way in: unsuitable text is refused whole, whereas bounded_masked_line repairs it and
// always returns a line.
std::optional<std::string> sanitized_detail(std::string_view text, KeepList keep_list) {
    // Text that is not UTF-8 is dropped like text with control characters: never repaired.
    if (!valid_utf8(text)) return std::nullopt;
    std::string_view trimmed = error_envelope::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    // The dereference relies on the UTF-8 check above. One forbidden character anywhere inside,
    // such as a line break, drops the whole message.
    for (std::size_t i = 0; i < trimmed.size();)
        if (forbidden_in_detail(*utf8::next_scalar(trimmed, i))) return std::nullopt;
    std::string collapsed;
    collapsed.reserve(trimmed.size());
    // Going byte by byte can't split a character, because the values of space and tab don't occur
    // inside a multi-byte UTF-8 sequence. A run such as space, tab, space shrinks to one space.
    for (char c : trimmed) {
        bool blank = c == ' ' || c == '\t';
        if (blank) {
            if (!collapsed.empty() && collapsed.back() == ' ') continue;
            collapsed += ' ';
        } else {
            collapsed += c;
        }
    }
    std::string line = bounded_masked_line(collapsed, keep_list);
    if (line.empty()) return std::nullopt;
    return line;
}

std::string bounded_masked_line(std::string_view text, KeepList keep_list) {
    // Transport errors come here directly and may hold stray bytes. The repair has to precede the
    // splitting, since the masker and the counting below expect valid UTF-8.
    std::string valid = valid_utf8(text) ? std::string(text) : lossy_utf8(text);
    // The words below are views into this local copy, so it must stay unchanged until the loop is
    // done.
    std::string_view source = valid;
    std::string out;
    out.reserve(source.size());
    std::size_t start = 0;
    while (true) {
        // Splits at single spaces and writes them back, so the spacing survives: two spaces in a
        // row give an empty word between them. An empty text passes through once as one empty
        // word.
        std::size_t space = source.find(' ', start);
        std::string_view word = source.substr(start, space == std::string_view::npos ? std::string_view::npos
                                                                                      : space - start);
        append_masked_word(out, word, keep_list);
        if (space == std::string_view::npos) break;
        out += ' ';
        start = space + 1;
    }
    // Measured after masking, because the ten characters of "[redacted]" can make a line longer
    // than its source. Masking first also means the cut can't shorten an identifier until it
    // escapes the rules.
    if (scalar_count(out) > kMaxLineCharacters) {
        // Leaves one place for the ellipsis: a line of 300 characters keeps its first 239 and ends
        // at 240, while one of exactly 240 stays whole. The length comes from prefix_bytes, so the
        // cut falls between characters.
        out.resize(prefix_bytes(out, kMaxLineCharacters - 1));
        out += kEllipsis;
    }
    return out;
}

}  // namespace qvn::param_attribution
