// The library's P/Invoke declarations as a Mono host writes them: DllImport
// names "sqlr", and Sqlr.dll.config beside the assembly maps that name to the
// shared object (Mono has no NativeLibrary.SetDllImportResolver). Texts the
// library returns are taken as IntPtr, copied, and given back to
// sqlr_free_string; sqlr_last_error's pointer is the library's and is never freed.
using System;
using System.Runtime.InteropServices;
using System.Text;

public static class Sqlr
{
    [DllImport("sqlr")] static extern int sqlr_open(byte[] path, int writable);
    [DllImport("sqlr")] static extern void sqlr_close(int handle);
    [DllImport("sqlr")] static extern IntPtr sqlr_query_params(int handle, byte[] sql, byte[] paramsJson,
                                                               int offset, int limit, uint flags);
    [DllImport("sqlr")] static extern IntPtr sqlr_last_error();
    [DllImport("sqlr")] static extern int sqlr_last_error_code();
    [DllImport("sqlr")] static extern void sqlr_free_string(IntPtr text);
    [DllImport("sqlr")] static extern IntPtr sqlr_version();

    // NUL-terminated UTF-8, whatever the runtime's default string marshalling.
    static byte[] Utf8(string s)
    {
        if (s == null) return null;
        byte[] text = Encoding.UTF8.GetBytes(s);
        byte[] z = new byte[text.Length + 1];
        Buffer.BlockCopy(text, 0, z, 0, text.Length);
        return z;
    }

    static string FromUtf8(IntPtr p)
    {
        int n = 0;
        while (Marshal.ReadByte(p, n) != 0) n++;
        byte[] bytes = new byte[n];
        Marshal.Copy(p, bytes, 0, n);
        return Encoding.UTF8.GetString(bytes);
    }

    static Exception Failure()
    {
        return new InvalidOperationException(FromUtf8(sqlr_last_error()) + " (code " + sqlr_last_error_code() + ")");
    }

    public static string Version() { return FromUtf8(sqlr_version()); }

    public static int Open(string path, bool writable)
    {
        int h = sqlr_open(Utf8(path), writable ? 1 : 0);
        if (h < 0) throw Failure();
        return h;
    }

    public static void Close(int handle) { sqlr_close(handle); }

    public static string Query(int handle, string sql, string paramsJson, int offset, int limit, uint flags)
    {
        IntPtr p = sqlr_query_params(handle, Utf8(sql), Utf8(paramsJson), offset, limit, flags);
        if (p == IntPtr.Zero) throw Failure();
        try { return FromUtf8(p); } finally { sqlr_free_string(p); }
    }
}
