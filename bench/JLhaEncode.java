// Raw stream encoder of jLHA, a peer for bench/compare: JLhaEncode METHOD IN OUT, METHOD as jLHA
// names it (-lh1-, -lh5-). Writes only the method's stream, as `parcel encode` does.
import java.io.BufferedOutputStream;
import java.io.FileOutputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import jp.gr.java_conf.dangan.util.lha.CompressMethod;
import jp.gr.java_conf.dangan.util.lha.LhaProperty;

public class JLhaEncode {
  public static void main(String[] args) throws Exception {
    byte[] input = Files.readAllBytes(Paths.get(args[1]));
    try (OutputStream file = new BufferedOutputStream(new FileOutputStream(args[2]), 1 << 16)) {
      OutputStream out =
          CompressMethod.connectEncoder(file, args[0], LhaProperty.getProperties());
      out.write(input);
      out.close();
    }
  }
}
