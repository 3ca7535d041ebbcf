// AES block cipher (FIPS-197; 128-, 192- and 256-bit keys) over byte buffers in place, block by block
// (ECB) with PKCS#7 padding: n bytes of value n, 1 to 16, always added. An Aes object is used by one
// thread at a time; separate objects are independent. Failures return a negative number and record the
// reason (code 9) in the calling thread's last error.
#ifndef QOR_BASE_QBASE_AES_H_
#define QOR_BASE_QBASE_AES_H_

#include <cstdint>

namespace QOR {
namespace Base {

// Four bytes seen also as one word; u8[0] is the first byte in memory.
union word_t {
    uint8_t u8[4];
    uint32_t u32;
};

class Aes {
  public:
    // SetKey(key, bits); an invalid size leaves the object without a key.
    Aes(const char* key, int bits);
    ~Aes();

    // `bits` 128, 192 or 256: copies 16, 24 or 32 bytes of `key`. Any other size (or a null key) removes
    // the key and returns false.
    bool SetKey(const char* key, int bits);

    // Pads `data_size` bytes and encrypts them in place; `buf_size` is the capacity of `data`. Returns
    // the ciphertext length (data_size rounded up to the next multiple of 16, a whole block more when it
    // already is one), -1 without a key, -2 when the padded size exceeds `buf_size` (data unchanged).
    int Encrypt(char* data, int data_size, int buf_size);
    // Decrypts `size` bytes in place and returns the plaintext length; the padding stays behind it.
    // -1 without a key, -2 when `size` is not a positive multiple of 16, -3 when the last byte is not a
    // padding length (wrong key or damaged data).
    int Decrypt(char* data, int size);
    // `data` holds `data_size` hexadecimal digits (either case); they become bytes in place, then
    // Decrypt(data, data_size / 2). A last unpaired digit is ignored.
    int Decrypt_Str(char* data, int data_size);

  private:
    void key_expansion();
    void cipher(uint8_t* data);
    void inv_cipher(uint8_t* data);
    void add_round_key(int r);
    void sub_bytes(bool inverse);
    void shift_rows(bool inverse);
    void mix_columns(bool inverse);

    int key_size_;        // key length in 32-bit words: 4, 6 or 8; 0 without a key
    int rounds_;          // 10, 12 or 14
    uint8_t key_[32];     // 16, 24 or 32 bytes in use
    word_t* state_;       // the block being processed (four columns), only during a call
    word_t word_[15][4];  // key schedule: 4 * (rounds_ + 1) words
};

// Value of a hexadecimal digit ("0"-"9", "A"-"F", "a"-"f"), or -1000 for any other character.
int hex_to_bin(char c);

}  // namespace Base
}  // namespace QOR

#endif  // QOR_BASE_QBASE_AES_H_
