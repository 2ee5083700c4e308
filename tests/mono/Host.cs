// Opens the database named on the command line, prints the library's version
// and one page of a query, then the message of a refused statement.
using System;

public static class Host
{
    public static int Main(string[] args)
    {
        Console.WriteLine(Sqlr.Version());
        int h = Sqlr.Open(args[0], false);
        try
        {
            Console.WriteLine(Sqlr.Query(h, "SELECT id, name FROM t WHERE id <= ? ORDER BY id", "[2]", 0, 10, 1));
            try { Sqlr.Query(h, "DELETE FROM t", null, 0, 10, 0); }
            catch (InvalidOperationException e) { Console.WriteLine(e.Message); }
        }
        finally { Sqlr.Close(h); }
        return 0;
    }
}
