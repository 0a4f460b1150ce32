// Writes the bare -lh1- stream of a file with jLHA's encoder (Debian package libjlha-java):
//   javac -cp /usr/share/java/jlha.jar MakeLh1.java
//   java -cp /usr/share/java/jlha.jar:. MakeLh1 <input> <output.lh1>
import java.io.FileOutputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Properties;
import jp.gr.java_conf.dangan.util.lha.CompressMethod;

public class MakeLh1 {
  public static void main(String[] args) throws Exception {
    byte[] data = Files.readAllBytes(Paths.get(args[0]));
    try (OutputStream out = CompressMethod.connectEncoder(new FileOutputStream(args[1]),
                                                          CompressMethod.LH1, new Properties())) {
      out.write(data);
    }
  }
}
