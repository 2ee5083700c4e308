// The library's P/Invoke declarations as docs/API.md writes them for Mono:
// DllImport names "sqlr", and Sqlr.dll.config beside the assembly maps that
// name to the shared object (Mono has no NativeLibrary.SetDllImportResolver).
// Texts the library returns are taken as IntPtr, copied, and given back to
// sqlr_free_string; sqlr_last_error's pointer is the library's, never freed.
using System;
using System.Runtime.InteropServices;

public static class Sqlr
{
    [DllImport("sqlr")] static extern int sqlr_open([MarshalAs(UnmanagedType.LPUTF8Str)] string path, int writable);
    [DllImport("sqlr")] static extern void sqlr_close(int handle);
    [DllImport("sqlr")] static extern IntPtr sqlr_query_params(int handle, [MarshalAs(UnmanagedType.LPUTF8Str)] string sql,
        [MarshalAs(UnmanagedType.LPUTF8Str)] string paramsJson, int offset, int limit, uint flags);
    [DllImport("sqlr")] static extern IntPtr sqlr_last_error();
    [DllImport("sqlr")] static extern int sqlr_last_error_code();
    [DllImport("sqlr")] static extern void sqlr_free_string(IntPtr text);
    [DllImport("sqlr")] static extern IntPtr sqlr_version();

    static Exception Failure()
    {
        return new InvalidOperationException(Marshal.PtrToStringUTF8(sqlr_last_error()) +
                                             " (code " + sqlr_last_error_code() + ")");
    }

    public static string Version() { return Marshal.PtrToStringUTF8(sqlr_version()); }

    public static int Open(string path, bool writable)
    {
        int h = sqlr_open(path, writable ? 1 : 0);
        if (h < 0) throw Failure();
        return h;
    }

    public static void Close(int handle) { sqlr_close(handle); }

    public static string Query(int handle, string sql, string paramsJson, int offset, int limit, uint flags)
    {
        IntPtr p = sqlr_query_params(handle, sql, paramsJson, offset, limit, flags);
        if (p == IntPtr.Zero) throw Failure();
        try { return Marshal.PtrToStringUTF8(p); } finally { sqlr_free_string(p); }
    }
}
