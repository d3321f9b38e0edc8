// Resources and sounds, and the main menu: the test program
// links the same compiled resource script as the program, so every resource
// is looked up here by type, number and language 0x0409 and its bytes checked.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "shell/shell.h"

namespace {

const WORD kLang = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 0x0409

// Points straight into the loaded module, so nothing is copied or freed and the bytes stay valid
// while the program runs. NULL with size 0 stands for a resource that was not found.
struct Blob {
    const uint8_t *data;
    DWORD size;
};

// The resource of this type and number in language 0x0409, or {NULL, 0}.
Blob FindRes(const char *type, WORD id)
{
    HMODULE self = GetModuleHandleA(NULL);
    HRSRC r = FindResourceExA(self, type, MAKEINTRESOURCEA(id), kLang);
    if (r == NULL)
        return {NULL, 0};
    HGLOBAL g = LoadResource(self, r);
    if (g == NULL)
        return {NULL, 0};
    return {static_cast<const uint8_t *>(LockResource(g)), SizeofResource(self, r)};
}

// Puts the value together from single bytes, low byte first, so p may have any alignment: 34 12
// gives 0x1234.
uint16_t U16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
// The upper half is widened before the shift, since shifting it as an int could run into the sign
// bit.
uint32_t U32(const uint8_t *p) { return (uint32_t)U16(p) | ((uint32_t)U16(p + 2) << 16); }

// The caller's vector travels through the enumeration as a LONG_PTR. Returning TRUE asks for the
// next language.
BOOL CALLBACK CollectLang(HMODULE, LPCSTR, LPCSTR, WORD lang, LONG_PTR out)
{
    reinterpret_cast<std::vector<WORD> *>(out)->push_back(lang);
    return TRUE;
}

// Every language in which a resource of this type and number exists.
std::vector<WORD> Languages(const char *type, WORD id)
{
    // Stays empty if nothing is found. The tests compare the result with {kLang}, which rules out
    // a second copy in another language as well as a missing one.
    std::vector<WORD> langs;
    EnumResourceLanguagesA(GetModuleHandleA(NULL), type, MAKEINTRESOURCEA(id), CollectLang,
                           reinterpret_cast<LONG_PTR>(&langs));
    return langs;
}

struct SoundFormat {
    WORD id;
    const char *name;
    uint32_t rate;
    uint16_t bits;
    // Kept as a whole number so that durations compare exactly: 750 is 7.5 s.
    int hundredths;  // duration in 1/100 s
};

const SoundFormat kSounds[] = {
    {IDW_WELCOME, "IDW_WELCOME", 22000, 8, 61},
    {IDW_MAIL, "IDW_MAIL", 11000, 8, 90},
    {IDW_GOODBYE, "IDW_GOODBYE", 11000, 8, 49},
    {IDW_IM, "IDW_IM", 11000, 8, 96},
    {IDW_BUDDY_IN, "IDW_BUDDY_IN", 11025, 8, 116},
    {IDW_BUDDY_OUT, "IDW_BUDDY_OUT", 11025, 8, 46},
    {IDW_MODEM, "IDW_MODEM", 11025, 16, 750},
};

TEST(Resources, SevenWavesWithTheirFormatsAndDurations)
{
    for (const SoundFormat &s : kSounds) {
        SCOPED_TRACE(s.name);
        Blob b = FindRes("WAVE", s.id);
        ASSERT_TRUE(b.data != NULL) << "no WAVE " << s.id << " in language 0x0409";
        EXPECT_EQ(std::vector<WORD>{kLang}, Languages("WAVE", s.id));
        // 44 bytes is the least a plain PCM file takes: 12 for the RIFF header, 8 + 16 for "fmt "
        // and 8 for the header of "data".
        ASSERT_GE(b.size, 44u);
        const uint8_t *p = b.data;
        ASSERT_EQ(0, memcmp(p, "RIFF", 4));
        // The RIFF length leaves out its own tag and the length field, which are 8 bytes.
        EXPECT_EQ(b.size - 8, U32(p + 4));
        ASSERT_EQ(0, memcmp(p + 8, "WAVE", 4));
        // The chunks, in whatever order: "fmt " and "data" must be there.
        const uint8_t *fmt = NULL, *data = NULL;
        uint32_t fmt_size = 0, data_size = 0;
        // The first chunk follows the 12-byte RIFF header. The condition makes sure that a whole
        // 8-byte chunk header can be read.
        for (uint32_t at = 12; at + 8 <= b.size;) {
            uint32_t size = U32(p + at + 4);
            // Checked before a pointer into the chunk is kept, so the reads of samples further
            // down stay inside the resource.
            ASSERT_LE(at + 8 + size, b.size) << "chunk overruns the resource";
            if (memcmp(p + at, "fmt ", 4) == 0) {
                fmt = p + at + 8;
                fmt_size = size;
            } else if (memcmp(p + at, "data", 4) == 0) {
                data = p + at + 8;
                data_size = size;
            }
            // Chunks begin at even offsets, and the padding byte is not part of the stored size: a
            // size of 5 moves on by 8 + 5 + 1 = 14.
            at += 8 + size + (size & 1);
        }
        ASSERT_TRUE(fmt != NULL);
        ASSERT_TRUE(data != NULL);
        EXPECT_EQ(16u, fmt_size);
        EXPECT_EQ(1, U16(fmt));  // PCM
        EXPECT_EQ(1, U16(fmt + 2));  // mono
        EXPECT_EQ(s.rate, U32(fmt + 4));
        uint32_t block = s.bits / 8;
        EXPECT_EQ(s.rate * block, U32(fmt + 8));  // bytes per second
        EXPECT_EQ(block, U16(fmt + 12));  // block align
        EXPECT_EQ(s.bits, U16(fmt + 14));
        // Duration = data size / bytes per second, to two decimals.
        uint32_t byte_rate = s.rate * block;
        // Whole-number division rounded to the nearest hundredth by adding half the divisor. At
        // 22050 bytes per second, 165375 bytes give 33097050 / 44100 = 750. The 64-bit factor
        // keeps the product from overflowing.
        int hundredths = (int)((data_size * 200ull + byte_rate) / (2ull * byte_rate));
        EXPECT_EQ(s.hundredths, hundredths) << data_size << " bytes";
        EXPECT_EQ(0u, data_size % block);
        // Starts and ends at silence; the peak stays below full scale.
        uint32_t n = data_size / block;
        // Also guards the reads at n - 1 below, which would wrap around for an empty chunk.
        ASSERT_GT(n, 2u);
        int peak = 0;
        for (uint32_t i = 0; i < n; i++) {
            // 8-bit samples are unsigned with silence at 128, while 16-bit samples are signed with
            // silence at 0. Both are brought to a distance from silence.
            int v = s.bits == 8 ? data[i] - 128 : (int16_t)U16(data + 2 * i);
            if (v < 0)
                v = -v;
            if (v > peak)
                peak = v;
        }
        if (s.bits == 8) {
            EXPECT_EQ(128, data[0]);
            EXPECT_EQ(128, data[n - 1]);
            EXPECT_LT(peak, 127);
            // A lower bound as well, so that a wave of nothing but silence does not pass.
            EXPECT_GT(peak, 40);
        } else {
            EXPECT_EQ(0, (int16_t)U16(data));
            EXPECT_EQ(0, (int16_t)U16(data + 2 * (n - 1)));
            EXPECT_LT(peak, 32767);
            EXPECT_GT(peak, 10000);
        }
    }
}

TEST(Resources, LogoBitmapHeader)
{
    Blob b = FindRes(MAKEINTRESOURCEA(2) /* RT_BITMAP */, IDB_LOGO);
    ASSERT_TRUE(b.data != NULL) << "no bitmap 102 in language 0x0409";
    EXPECT_EQ(std::vector<WORD>{kLang}, Languages(MAKEINTRESOURCEA(2), IDB_LOGO));
    // The resource is the DIB without its file header.
    ASSERT_GE(b.size, 40u);
    const uint8_t *h = b.data;
    EXPECT_EQ(40u, U32(h));  // BITMAPINFOHEADER
    EXPECT_EQ(179, (int32_t)U32(h + 4));
    EXPECT_EQ(64, (int32_t)U32(h + 8));  // positive: bottom-up
    EXPECT_EQ(1, U16(h + 12));  // planes
    EXPECT_EQ(24, U16(h + 14));
    EXPECT_EQ(0u, U32(h + 16));  // BI_RGB
    // Pixels per metre across; 3780 is about 96 to the inch.
    EXPECT_EQ(3780, (int32_t)U32(h + 24));
    EXPECT_EQ(3780, (int32_t)U32(h + 28));
    EXPECT_EQ(0u, U32(h + 32));  // no colour table
    // Rows are padded to a multiple of 4 bytes: 179 * 3 = 537 becomes 540. With 64 rows and the
    // 40-byte header the resource is 34600 bytes.
    const uint32_t stride = (179 * 3 + 3) & ~3u;
    ASSERT_EQ(40u + stride * 64, b.size);
    // The corners are the header band's dark blue, RGB(0, 51, 153), stored B, G, R.
    const uint8_t *px = h + 40;
    // Rows are stored from the bottom up, so these are bottom left, bottom right, top left and top
    // right: 0, 534, 34020 and 34554.
    const uint32_t corners[] = {0, 178 * 3, 63 * stride, 63 * stride + 178 * 3};
    for (uint32_t c : corners) {
        EXPECT_EQ(153, px[c]);
        EXPECT_EQ(51, px[c + 1]);
        EXPECT_EQ(0, px[c + 2]);
    }
    // And the system loads it as a 179 x 64 bitmap.
    HBITMAP bmp = (HBITMAP)LoadImageA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(IDB_LOGO),
                                      IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
    ASSERT_TRUE(bmp != NULL);
    BITMAP info;
    ASSERT_NE(0, GetObjectA(bmp, sizeof info, &info));
    EXPECT_EQ(179, info.bmWidth);
    EXPECT_EQ(64, info.bmHeight);
    // LoadImageA was called without LR_SHARED, so the bitmap belongs to the test and has to be
    // deleted.
    DeleteObject(bmp);
}

TEST(Resources, IconGroupWithOneSixteenColourImage)
{
    Blob g = FindRes(MAKEINTRESOURCEA(14) /* RT_GROUP_ICON */, IDI_APP);
    ASSERT_TRUE(g.data != NULL) << "no icon group 101 in language 0x0409";
    EXPECT_EQ(std::vector<WORD>{kLang}, Languages(MAKEINTRESOURCEA(14), IDI_APP));
    ASSERT_EQ(6u + 14u, g.size);  // GRPICONDIR with one GRPICONDIRENTRY
    EXPECT_EQ(0, U16(g.data));
    EXPECT_EQ(1, U16(g.data + 2));  // icons
    EXPECT_EQ(1, U16(g.data + 4));  // one entry
    // The single entry starts after the 6-byte directory header.
    const uint8_t *e = g.data + 6;
    EXPECT_EQ(32, e[0]);
    EXPECT_EQ(32, e[1]);
    EXPECT_EQ(16, e[2]);  // colours
    EXPECT_EQ(1, U16(e + 4));  // planes
    EXPECT_EQ(4, U16(e + 6));  // bits per pixel
    // Size in bytes of the image this entry refers to. It must agree with the RT_ICON resource
    // that is fetched next under the number stored at the end of the entry.
    EXPECT_EQ(744u, U32(e + 8));
    EXPECT_EQ(1, U16(e + 12));  // icon 1

    Blob i = FindRes(MAKEINTRESOURCEA(3) /* RT_ICON */, 1);
    ASSERT_TRUE(i.data != NULL) << "no icon 1 in language 0x0409";
    EXPECT_EQ(std::vector<WORD>{kLang}, Languages(MAKEINTRESOURCEA(3), 1));
    ASSERT_EQ(744u, i.size);
    EXPECT_EQ(40u, U32(i.data));
    EXPECT_EQ(32, (int32_t)U32(i.data + 4));
    EXPECT_EQ(64, (int32_t)U32(i.data + 8));  // colour bitmap and mask
    EXPECT_EQ(1, U16(i.data + 12));
    EXPECT_EQ(4, U16(i.data + 14));
    EXPECT_EQ(0u, U32(i.data + 16));  // BI_RGB
    // 40 + 16 * 4 colour table + 32 * 16 colour bitmap + 32 * 4 mask.
    EXPECT_EQ(744u, 40u + 64u + 512u + 128u);

    // Icons from LoadIconA are shared by the system, so this one is not destroyed.
    EXPECT_TRUE(LoadIconA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(IDI_APP)) != NULL);
}

struct MenuItemWant {
    UINT id;  // 0 for the separator
    // A string of its own and not a pointer, because one entry is put together at run time from
    // ServiceHost.
    std::string text;
};

struct PopupWant {
    const char *text;
    std::vector<MenuItemWant> items;
};

TEST(Resources, MainMenuItemsAndCommands)
{
    ASSERT_TRUE(FindRes(MAKEINTRESOURCEA(4) /* RT_MENU */, IDR_MAINMENU).data != NULL)
        << "no menu 300 in language 0x0409";
    EXPECT_EQ(std::vector<WORD>{kLang}, Languages(MAKEINTRESOURCEA(4), IDR_MAINMENU));
    const std::vector<PopupWant> want = {
        {"&File", {{IDM_SIGN_ON, "&Sign On..."}, {IDM_SIGN_OFF, "Sign &Off"}, {0, ""}, {IDM_EXIT, "E&xit"}}},
        {"&Mail Center", {{IDM_READ_MAIL, "&Read Mail (Web Mail Center)"}, {IDM_WRITE_MAIL, "&Write Mail..."}}},
        {"&People",
         {{IDM_IM_BOT, "IM &WittyCompass"}, {IDM_PEOPLE, "&People Connection Chat Rooms"},
          {IDM_HOMETOWN, "BWL &Hometown"}}},
        {"&Help",
         {{IDM_OPEN_WEB, std::string("Open &") + ServiceHost + " in Browser"},
          {IDM_ABOUT, "&About Brightwaveline 5.0"}}},
    };
    // This menu is attached to no window, so the test must destroy it itself at the end.
    HMENU bar = LoadMenuA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(IDR_MAINMENU));
    ASSERT_TRUE(bar != NULL);
    // The counts are asserted before the loops, so one index is valid both in the expected table
    // and in the menu.
    ASSERT_EQ((int)want.size(), GetMenuItemCount(bar));
    char text[256];
    for (size_t m = 0; m < want.size(); m++) {
        SCOPED_TRACE(want[m].text);
        // Looked up by position because an entry that opens a popup has no command number of its
        // own.
        ASSERT_GT(GetMenuStringA(bar, (UINT)m, text, sizeof text, MF_BYPOSITION), 0);
        EXPECT_STREQ(want[m].text, text);
        HMENU sub = GetSubMenu(bar, (int)m);
        ASSERT_TRUE(sub != NULL);
        ASSERT_EQ((int)want[m].items.size(), GetMenuItemCount(sub));
        for (size_t i = 0; i < want[m].items.size(); i++) {
            const MenuItemWant &it = want[m].items[i];
            MENUITEMINFOA mii;
            memset(&mii, 0, sizeof mii);
            mii.cbSize = sizeof mii;
            mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_SUBMENU;
            ASSERT_TRUE(GetMenuItemInfoA(sub, (UINT)i, TRUE, &mii));
            // No item opens a further level, so two nested loops cover the whole menu.
            EXPECT_TRUE(mii.hSubMenu == NULL);
            if (it.id == 0) {
                EXPECT_TRUE(mii.fType & MFT_SEPARATOR) << "item " << i << " is not a separator";
                // A separator has no text, and the length check further down would fail on it.
                continue;
            }
            EXPECT_FALSE(mii.fType & MFT_SEPARATOR);
            // Nothing greyed or checked (a separator is always disabled).
            EXPECT_EQ(0u, mii.fState & (MFS_GRAYED | MFS_CHECKED));
            EXPECT_EQ(it.id, GetMenuItemID(sub, (int)i));
            ASSERT_GT(GetMenuStringA(sub, (UINT)i, text, sizeof text, MF_BYPOSITION), 0);
            EXPECT_EQ(it.text, std::string(text));
        }
    }
    DestroyMenu(bar);
}

// One node of a VS_VERSIONINFO tree: length, value length, type, UTF-16 key,
// value, children, each part aligned to 32 bits from the resource's start.
struct VersionNode {
    std::string key;
    uint16_t type;
    // Points into the resource and is not a copy; the tree must not be used after the resource is
    // gone.
    const uint8_t *value;
    // Always in bytes, even for text nodes, whose stored length counts characters.
    uint32_t value_bytes;
    std::vector<VersionNode> children;
};

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
uint32_t Align4(uint32_t x) { return (x + 3) & ~3u; }

// Reads the node at offset "at" and then, by calling itself, all its children. Nothing at or
// beyond limit is read. Returns false as soon as a length does not fit; node may then be partly
// filled and *next is not set. On success *next is the end of the node, before alignment.
bool ParseVersionNode(const uint8_t *base, uint32_t at, uint32_t limit, VersionNode *node, uint32_t *next)
{
    if (at + 6 > limit)
        return false;
    uint16_t length = U16(base + at), value_length = U16(base + at + 2);
    node->type = U16(base + at + 4);
    uint32_t end = at + length;
    // The stored length includes the 6-byte header, so a smaller one cannot be right.
    if (length < 6 || end > limit)
        return false;
    uint32_t p = at + 6;
    node->key.clear();
    // The key has no stored length. It runs to a zero character, which must come before the end of
    // the node.
    for (;; p += 2) {
        if (p + 2 > end)
            return false;
        uint16_t c = U16(base + p);
        if (c == 0)
            break;
        node->key += (char)c;  // the keys are ASCII
    }
    p = Align4(p + 2);
    // Type 1 marks text, with the length given in UTF-16 characters. "5.0.0.1999" with its
    // terminator counts 11, which is 22 bytes.
    node->value_bytes = node->type == 1 ? value_length * 2u : value_length;
    node->value = base + p;
    if (p + node->value_bytes > end)
        return false;
    // The alignment can carry p past the end of a node without children; the loop below then does
    // not run.
    p = Align4(p + node->value_bytes);
    node->children.clear();
    while (p < end) {
        VersionNode child;
        uint32_t after;
        // The parent's end is the limit for the child, so a child cannot reach into the parent's
        // next sibling.
        if (!ParseVersionNode(base, p, end, &child, &after))
            return false;
        node->children.push_back(child);
        // A node's length need not be a multiple of 4, but the next sibling starts on one.
        p = Align4(after);
    }
    *next = end;
    return true;
}

// Stops at the terminator or at the end of the value, whichever comes first, so a value without a
// terminator is read correctly too. Keeping only the low byte is enough for ASCII text.
std::string Utf16Value(const VersionNode &n)
{
    std::string s;
    for (uint32_t i = 0; i + 1 < n.value_bytes; i += 2) {
        uint16_t c = U16(n.value + i);
        if (c == 0)
            break;
        s += (char)c;
    }
    return s;
}

TEST(Resources, VersionInformation)
{
    Blob b = FindRes(MAKEINTRESOURCEA(16) /* RT_VERSION */, 1);
    ASSERT_TRUE(b.data != NULL) << "no version resource 1 in language 0x0409";
    EXPECT_EQ(std::vector<WORD>{kLang}, Languages(MAKEINTRESOURCEA(16), 1));
    VersionNode root;
    uint32_t end;
    ASSERT_TRUE(ParseVersionNode(b.data, 0, b.size, &root, &end));
    EXPECT_EQ("VS_VERSION_INFO", root.key);
    ASSERT_EQ(52u, root.value_bytes);  // VS_FIXEDFILEINFO
    const uint8_t *f = root.value;
    // The fixed signature that opens a VS_FIXEDFILEINFO.
    EXPECT_EQ(0xFEEF04BDu, U32(f));
    EXPECT_EQ(0x00050000u, U32(f + 8));  // file version 5.0
    // Each half of a version word holds one part: 0x07CF is 1999 and the upper half is 0.
    EXPECT_EQ(0x000007CFu, U32(f + 12));  // .0.1999
    EXPECT_EQ(0x00050000u, U32(f + 16));  // product version
    EXPECT_EQ(0x000007CFu, U32(f + 20));
    EXPECT_EQ(0u, U32(f + 24));  // flags mask
    EXPECT_EQ(0u, U32(f + 28));  // flags
    EXPECT_EQ(4u, U32(f + 32));  // VOS__WINDOWS32
    EXPECT_EQ(1u, U32(f + 36));  // VFT_APP
    EXPECT_EQ(0u, U32(f + 40));  // subtype
    EXPECT_EQ(0u, U32(f + 44));  // no file date
    EXPECT_EQ(0u, U32(f + 48));

    const VersionNode *strings = NULL, *vars = NULL;
    // The pointers refer to elements of root.children, which is not changed after this, so they
    // remain valid.
    for (const VersionNode &c : root.children) {
        if (c.key == "StringFileInfo")
            strings = &c;
        else if (c.key == "VarFileInfo")
            vars = &c;
    }
    ASSERT_TRUE(strings != NULL);
    ASSERT_EQ(1u, strings->children.size());
    const VersionNode &table = strings->children[0];
    // The language and the code page in hexadecimal: 0409 and 04B0. The Translation value checked
    // at the end holds the same pair as numbers, and the two have to agree for the strings to be
    // found.
    EXPECT_EQ("040904B0", table.key);
    ASSERT_EQ(4u, table.children.size());
    const char *keys[] = {"CompanyName", "FileDescription", "FileVersion", "ProductName"};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(keys[i], table.children[i].key);
    // Only the presence of the name is required, so the rest of these two texts can change without
    // breaking the test.
    EXPECT_NE(std::string::npos, Utf16Value(table.children[0]).find("Brightwaveline"));
    EXPECT_NE(std::string::npos, Utf16Value(table.children[1]).find("Brightwaveline"));
    EXPECT_EQ("5.0.0.1999", Utf16Value(table.children[2]));
    EXPECT_EQ("Brightwaveline 5.0", Utf16Value(table.children[3]));

    ASSERT_TRUE(vars != NULL);
    ASSERT_EQ(1u, vars->children.size());
    const VersionNode &tr = vars->children[0];
    EXPECT_EQ("Translation", tr.key);
    ASSERT_EQ(4u, tr.value_bytes);
    EXPECT_EQ(0x0409, U16(tr.value));
    EXPECT_EQ(1200, U16(tr.value + 2));  // 0x04B0
}

TEST(Sounds, PlayingFindsTheWaveResourceByNumber)
{
    // PlaySoundA with SND_RESOURCE looks the sound up exactly so.
    if (AppInstance == NULL)
        AppInstance = GetModuleHandleA(NULL);
    for (const SoundFormat &s : kSounds)
        EXPECT_TRUE(FindResourceA(AppInstance, MAKEINTRESOURCEA(s.id), "WAVE") != NULL) << s.name;
    // The counter-check: a number that is not in the script must fail, which shows that the
    // lookups above are not succeeding for just any number.
    EXPECT_TRUE(FindResourceA(AppInstance, MAKEINTRESOURCEA(999), "WAVE") == NULL);
}

TEST(Sounds, PlayAndStopReturnAtOnce)
{
    if (AppInstance == NULL)
        AppInstance = GetModuleHandleA(NULL);
    DWORD start = GetTickCount();
    // The modem sound lasts 7.5 s; asynchronous playing returns before that,
    // whether or not the machine has a sound device.
    PlayResourceSound(IDW_MODEM);
    PlayResourceSound(IDW_GOODBYE);  // cuts the modem sound off
    StopSound();
    // 5 s is less than the 7.5 s of the modem sound, so playing it to the end would fail, while a
    // slow machine still has plenty of time.
    EXPECT_LT(GetTickCount() - start, 5000u);
}

TEST(Sounds, NumberWithoutResourcePlaysNothingAndReturns)
{
    if (AppInstance == NULL)
        AppInstance = GetModuleHandleA(NULL);
    // There is no value to check; the test passes if all three calls return, with the stop coming
    // when none of the numbers given had a sound.
    PlayResourceSound(999);
    PlayResourceSound(0);
    StopSound();
    SUCCEED();
}

}  // namespace
